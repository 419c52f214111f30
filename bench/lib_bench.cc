// libupd's calls on files in memory: one-shot restore and verify, the restorer reset for each
// file and fed whole or in 4 KiB pieces, and the exported checksum beside zlib's crc32,
// libdeflate's crc32 and XXH3 on the same bytes. Sizes: a 9-byte file (3 plain bytes), a 4 KiB
// one, 1 MiB (in the CPU's caches) and 64 MiB (in memory); memcpy of the same bytes as a
// yardstick of how busy the machine is.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <xxhash.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "upd/upd.h"

namespace {

constexpr std::int64_t KiB = 1 << 10;
constexpr std::int64_t MiB = 1 << 20;

// A key set of the caller's own, as a program holding its network's keys passes it: each call
// builds the key streams of the form it reads.
const upd_keys* caller_keys() {
  static const upd_keys k = [] {
    upd_keys c = *upd_builtin_keys();
    c.key_a[0] ^= 0x5A;
    c.xkey_2[0] ^= 0x5A;
    return c;
  }();
  return &k;
}

// The wrapped file of `size` bytes in all (header included), basic form.
const std::vector<std::uint8_t>& wrapped(std::size_t size, const upd_keys* keys) {
  static std::map<std::pair<std::size_t, const upd_keys*>, std::vector<std::uint8_t>> files;
  std::vector<std::uint8_t>& w = files[{size, keys}];
  if (w.empty()) {
    const std::size_t plain_size = size - UPD_BASIC_HEADER_SIZE;
    std::vector<std::uint8_t> plain(plain_size);
    std::uint32_t x = 12345;
    for (std::uint8_t& c : plain) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<std::uint8_t>(x >> 24);
    }
    w.resize(size);
    std::size_t n = 0;
    upd_wrap(keys, UPD_FORM_BASIC, 0, 0, plain.data(), plain_size, w.data(), w.size(), &n);
  }
  return w;
}

std::vector<std::uint8_t>& output(std::size_t size) {
  static std::vector<std::uint8_t> out;
  if (out.size() < size + 2) out.assign(size + 2, 0);
  return out;
}

const upd_keys* keys_of(const benchmark::State& state) {
  return state.range(1) != 0 ? caller_keys() : nullptr;
}

void done(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Args: file size, and 1 for the caller's keys (0: the built-in set, NULL).
void restore_one_shot(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const upd_keys* keys = keys_of(state);
  const auto& file = wrapped(size, keys);
  auto& out = output(size);
  for (auto _ : state) {
    std::size_t n = 0;
    if (upd_restore(keys, UPD_FORM_UNKNOWN, file.data(), file.size(), out.data(), out.size(), &n,
                    nullptr) != UPD_OK) {
      state.SkipWithError("restore failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  done(state, size);
}

void verify_one_shot(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const upd_keys* keys = keys_of(state);
  const auto& file = wrapped(size, keys);
  for (auto _ : state) {
    if (upd_verify(keys, UPD_FORM_UNKNOWN, file.data(), file.size(), nullptr) != UPD_OK) {
      state.SkipWithError("verify failed");
    }
  }
  done(state, size);
}

// A restorer made once and reset for each file, fed the file in pieces of range(2) bytes (0: the
// whole file at once).
void restore_reset_restorer(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const upd_keys* keys = keys_of(state);
  const std::size_t piece = state.range(2) == 0 ? size : static_cast<std::size_t>(state.range(2));
  const auto& file = wrapped(size, keys);
  auto& out = output(size);
  upd_restorer* r = nullptr;
  upd_restorer_create_v(UPD_VERSION_NUMBER, keys, UPD_FORM_UNKNOWN, 0, &r);
  for (auto _ : state) {
    upd_restorer_reset(r);
    std::size_t written = 0;
    for (std::size_t at = 0; at < file.size();) {
      const std::size_t n = std::min(piece, file.size() - at);
      std::size_t used = 0, got = 0;
      upd_restorer_update(r, file.data() + at, n, &used, out.data() + written, out.size() - written,
                          &got);
      at += used;
      written += got;
    }
    if (upd_restorer_finish(r, nullptr) != UPD_OK) state.SkipWithError("restore failed");
    benchmark::DoNotOptimize(out.data());
  }
  upd_restorer_free(r);
  done(state, size);
}

// The checksums on the same bytes: the wrapped file of range(0) bytes.
template <typename F>
void checksum(benchmark::State& state, F f) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const auto& data = wrapped(size, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(f(data.data(), data.size()));
  done(state, size);
}

void upd_checksum_one_shot(benchmark::State& state) {
  checksum(state, [](const std::uint8_t* p, std::size_t n) { return upd_checksum(0, p, n); });
}
void zlib_crc32(benchmark::State& state) {
  checksum(state, [](const std::uint8_t* p, std::size_t n) {
    return crc32_z(0, p, static_cast<z_size_t>(n));
  });
}
void libdeflate_crc32_one_shot(benchmark::State& state) {
  checksum(state, [](const std::uint8_t* p, std::size_t n) { return libdeflate_crc32(0, p, n); });
}
void xxh3_64(benchmark::State& state) {
  checksum(state, [](const std::uint8_t* p, std::size_t n) { return XXH3_64bits(p, n); });
}

// The floor of a restore on a loaded machine: copying the same bytes into the same output.
void memcpy_yardstick(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const auto& file = wrapped(size, nullptr);
  auto& out = output(size);
  for (auto _ : state) {
    std::memcpy(out.data(), file.data(), file.size());
    benchmark::DoNotOptimize(out.data());
  }
  done(state, size);
}

void file_sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : {std::int64_t{9}, 4 * KiB, MiB, 64 * MiB}) {
    for (std::int64_t caller : {0, 1}) b->Args({size, caller});
  }
}

BENCHMARK(restore_one_shot)->Apply(file_sizes)->UseRealTime();
BENCHMARK(verify_one_shot)->Apply(file_sizes)->UseRealTime();
BENCHMARK(restore_reset_restorer)
    ->Args({9, 0, 0})
    ->Args({9, 1, 0})
    ->Args({4 * KiB, 0, 0})
    ->Args({MiB, 0, 0})
    ->Args({MiB, 0, 4 * KiB})
    ->Args({64 * MiB, 0, 0})
    ->Args({64 * MiB, 0, 4 * KiB})
    ->UseRealTime();
BENCHMARK(memcpy_yardstick)->Arg(4 * KiB)->Arg(MiB)->Arg(64 * MiB)->UseRealTime();
BENCHMARK(upd_checksum_one_shot)->Arg(9)->Arg(4 * KiB)->Arg(MiB)->Arg(64 * MiB)->UseRealTime();
BENCHMARK(zlib_crc32)->Arg(9)->Arg(4 * KiB)->Arg(MiB)->Arg(64 * MiB)->UseRealTime();
BENCHMARK(libdeflate_crc32_one_shot)->Arg(9)->Arg(4 * KiB)->Arg(MiB)->Arg(64 * MiB)->UseRealTime();
BENCHMARK(xxh3_64)->Arg(9)->Arg(4 * KiB)->Arg(MiB)->Arg(64 * MiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
