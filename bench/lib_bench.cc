// libupd's restore paths: the one-shot upd_restore and the streaming restorer fed 1 MiB and
// 4 KiB pieces, on a 1 MiB body (in cache) and a 256 MiB one; upd_verify beside them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "upd/upd.h"

namespace {

const std::vector<std::uint8_t>& wrapped(std::size_t size) {
  static std::vector<std::uint8_t> small, large;
  std::vector<std::uint8_t>& w = size <= (1 << 20) ? small : large;
  if (w.empty()) {
    std::vector<std::uint8_t> plain(size);
    std::uint32_t x = 12345;
    for (std::uint8_t& c : plain) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<std::uint8_t>(x >> 24);
    }
    w.resize(upd_wrap_bound(UPD_FORM_BASIC, size));
    std::size_t n = 0;
    upd_wrap(nullptr, UPD_FORM_BASIC, 0, 0, plain.data(), size, w.data(), w.size(), &n);
  }
  return w;
}

std::vector<std::uint8_t>& output(std::size_t size) {
  static std::vector<std::uint8_t> out;
  if (out.size() < size + 2) out.assign(size + 2, 0);
  return out;
}

void restore_one_shot(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const auto& file = wrapped(size);
  auto& out = output(size);
  for (auto _ : state) {
    std::size_t n = 0;
    if (upd_restore(nullptr, UPD_FORM_BASIC, file.data(), file.size(), out.data(), out.size(), &n,
                    nullptr) != UPD_OK) {
      state.SkipWithError("restore failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void restore_streamed(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::size_t piece = static_cast<std::size_t>(state.range(1));
  const auto& file = wrapped(size);
  auto& out = output(size);
  upd_restorer* r = nullptr;
  upd_restorer_create(nullptr, UPD_FORM_BASIC, 0, &r);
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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void verify(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const auto& file = wrapped(size);
  for (auto _ : state) {
    if (upd_verify(nullptr, UPD_FORM_BASIC, file.data(), file.size(), nullptr) != UPD_OK) {
      state.SkipWithError("verify failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

constexpr std::int64_t MiB = 1 << 20;
BENCHMARK(restore_one_shot)->Arg(MiB)->Arg(256 * MiB)->UseRealTime();
BENCHMARK(restore_streamed)
    ->Args({MiB, MiB})
    ->Args({MiB, 4096})
    ->Args({256 * MiB, MiB})
    ->Args({256 * MiB, 4096})
    ->UseRealTime();
BENCHMARK(verify)->Arg(MiB)->Arg(256 * MiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
