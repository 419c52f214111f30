// Throughput of every checksum and scrambler kernel, of the programs' fused pass, and of a plain
// memory read, an in-place flip of every bit and memcpy as yardsticks, at 4 KiB, 1 MiB and 256 MiB;
// ends with the ratios the kernels are held to.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/reference.h"
#include "codec/crc.h"
#include "codec/scramble.h"
#include "generated/build_keys.h"

namespace upd::bench {
namespace {

// Registers a benchmark for each kernel and size under a name built from both, times it on shared
// buffers and turns the measured rates into a table of ratios. The bench_ functions take their
// bytes from buffer() and, after the timing loop, hand the byte count to finish(), which gives the
// run its rate. RatioReporter stores rates by run name and looks up pairs after the last run, so a
// name changed in register_all must change in RATIOS too, or its row silently disappears. Buffers
// live until exit, and in-place passes leave their changes in them for later benchmarks.
struct Size {
  const char* label;
  std::size_t bytes;
};
// The shifts are done in int: 256 << 20 is 2^28 and fits, but 2048 << 20 would overflow.
// register_all picks the 256 MiB entry by its index, 2, so the order matters.
constexpr Size SIZES[] = {{"4KiB", 4 << 10}, {"1MiB", 1 << 20}, {"256MiB", 256 << 20}};

// The programs' streaming step, and the steps tried against it.
constexpr std::size_t CHUNK = 1 << 20;
constexpr std::size_t CHUNKS_TRIED[] = {64 << 10, 128 << 10, 256 << 10, 512 << 10,
                                        1 << 20,  2 << 20,   4 << 20};

// One buffer per size and role, filled before anything is timed so that its pages exist.
std::span<std::uint8_t> buffer(std::size_t size, int role = 0) {
  // Spans handed out earlier stay valid as sizes are added, because a map never moves its nodes
  // and a filled vector is not resized again. The role keeps two buffers of one size apart, as the
  // source and target of memcpy must not overlap.
  static std::map<std::pair<std::size_t, int>, std::vector<std::uint8_t>> buffers;
  std::vector<std::uint8_t>& b = buffers[{size, role}];
  if (b.empty()) {
    b.resize(size);
    std::uint32_t x = 12345u + static_cast<std::uint32_t>(role);
    for (std::uint8_t& c : b) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<std::uint8_t>(x >> 24);
    }
  }
  return b;
}

const codec::KeyStream& keys() {
  static const codec::KeyStream k = codec::make_key_stream(keys::KEY_A, keys::KEY_B);
  return k;
}

// The plain read pass touches every byte as widely as the fastest kernels do.
__attribute__((target("avx2"))) std::uint64_t read_avx2(std::span<const std::uint8_t> b) {
  // Four accumulators keep four independent chains of XORs, so that the loads and not the latency
  // of one chain set the pace. Each step takes 128 bytes: 4 KiB is 32 steps, and since every entry
  // of SIZES is a multiple of 128, no tail is left unread.
  __m256i acc[4] = {};
  for (std::size_t i = 0; i + 128 <= b.size(); i += 128) {
    for (int j = 0; j < 4; ++j) {
      const auto* p = reinterpret_cast<const __m256i*>(b.data() + i + 32 * j);
      acc[j] = _mm256_xor_si256(acc[j], _mm256_loadu_si256(p));
    }
  }
  const __m256i x =
      _mm256_xor_si256(_mm256_xor_si256(acc[0], acc[1]), _mm256_xor_si256(acc[2], acc[3]));
  // Only lanes 0 and 3 of the four 64-bit lanes go into the result. It serves to give the loads a
  // use, and need not equal what read_words returns for the same bytes.
  return static_cast<std::uint64_t>(_mm256_extract_epi64(x, 0) ^ _mm256_extract_epi64(x, 3));
}

std::uint64_t read_words(std::span<const std::uint8_t> b) {
  std::uint64_t acc[4] = {};
  for (std::size_t i = 0; i + 32 <= b.size(); i += 32) {
    for (int j = 0; j < 4; ++j) {
      std::uint64_t w;
      std::memcpy(&w, b.data() + i + 8 * j, 8);
      acc[j] ^= w;
    }
  }
  return acc[0] ^ acc[1] ^ acc[2] ^ acc[3];
}

// The plain in-place pass: what any scrambler pays for writing every byte back.
__attribute__((target("avx2"))) void flip_avx2(std::span<std::uint8_t> b) {
  const __m256i ones = _mm256_set1_epi8(-1);
  // Aligned, like the scrambler; the few bytes before the first boundary do not matter here.
  for (std::size_t i = -reinterpret_cast<std::uintptr_t>(b.data()) & 31; i + 32 <= b.size();
       i += 32) {
    auto* p = reinterpret_cast<__m256i*>(b.data() + i);
    _mm256_storeu_si256(p, _mm256_xor_si256(_mm256_loadu_si256(p), ones));
  }
}

void flip_words(std::span<std::uint8_t> b) {
  for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, b.data() + i, 8);
    w = ~w;
    std::memcpy(b.data() + i, &w, 8);
  }
}

void finish(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void bench_read(benchmark::State& state, std::size_t size) {
  // Chosen once per process; read_avx2 must not be called on a CPU without AVX2, where its
  // instructions would fault.
  static const auto read = __builtin_cpu_supports("avx2") ? read_avx2 : read_words;
  const auto b = buffer(size);
  for (auto _ : state) benchmark::DoNotOptimize(read(b));
  finish(state, size);
}

void bench_flip(benchmark::State& state, std::size_t size) {
  static const auto flip = __builtin_cpu_supports("avx2") ? flip_avx2 : flip_words;
  const auto b = buffer(size);
  for (auto _ : state) {
    flip(b);
    benchmark::ClobberMemory();
  }
  finish(state, size);
}

void bench_memcpy(benchmark::State& state, std::size_t size) {
  const auto src = buffer(size);
  const auto dst = buffer(size, 1);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), size);
    benchmark::ClobberMemory();
  }
  finish(state, size);
}

void bench_crc(benchmark::State& state, const codec::CrcKernel& k, std::size_t size) {
  if (!k.available()) return state.SkipWithError("this CPU cannot run the kernel");
  const auto b = buffer(size);
  for (auto _ : state) benchmark::DoNotOptimize(k.fn(0, b));
  finish(state, size);
}

void bench_reference(benchmark::State& state, const ReferenceCrc& k, std::size_t size) {
  const auto b = buffer(size);
  for (auto _ : state) benchmark::DoNotOptimize(k.fn(0, b.data(), b.size()));
  finish(state, size);
}

void bench_scramble(benchmark::State& state, const codec::ScrambleKernel& k, std::size_t size) {
  if (!k.available()) return state.SkipWithError("this CPU cannot run the kernel");
  const auto b = buffer(size);
  for (auto _ : state) {
    k.fn(keys(), 0, b);
    benchmark::ClobberMemory();
  }
  finish(state, size);
}

// What the programs do per step: checksum a chunk, then scramble it while it is in cache.
void bench_fused(benchmark::State& state, std::size_t size, std::size_t chunk) {
  const auto b = buffer(size);
  for (auto _ : state) {
    std::uint16_t crc = 0;
    // The offset doubles as the key stream position, so the pattern runs on across chunks and only
    // the chunk at 0 spares its first byte. The checksum comes first because scrambling overwrites
    // the chunk. The last chunk may be shorter: a 4 KiB buffer with a 1 MiB chunk is one step of
    // 4096 bytes.
    for (std::size_t at = 0; at < size; at += chunk) {
      const auto c = b.subspan(at, std::min(chunk, size - at));
      crc = codec::crc_update(crc, c);
      codec::scramble_body(keys(), at, c);
    }
    benchmark::DoNotOptimize(crc);
    benchmark::ClobberMemory();
  }
  finish(state, size);
}

template <typename F, typename... Args>
void add(const std::string& name, F f, Args... args) {
  // The lambda holds copies of f and args, since it runs after register_all has returned and its
  // local kernels are gone.
  benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { f(s, args...); });
}

void register_all() {
  const codec::CrcKernel dispatched_crc{"crc_update", codec::crc_update, codec::on_any_cpu};
  const codec::ScrambleKernel dispatched_scramble{"scramble_body", codec::scramble_body,
                                                  codec::on_any_cpu};
  for (const Size& s : SIZES) {
    const std::string at = std::string("/") + s.label;
    add("read" + at, bench_read, s.bytes);
    add("flip" + at, bench_flip, s.bytes);
    add("memcpy" + at, bench_memcpy, s.bytes);
    add("crc/" + std::string(dispatched_crc.name) + at, bench_crc, dispatched_crc, s.bytes);
    for (const auto& k : codec::crc_kernels())
      add("crc/" + std::string(k.name) + at, bench_crc, k, s.bytes);
    for (const auto& k : reference_crcs())
      add("crc/" + std::string(k.name) + at, bench_reference, k, s.bytes);
    add("scramble/" + std::string(dispatched_scramble.name) + at, bench_scramble,
        dispatched_scramble, s.bytes);
    for (const auto& k : codec::scramble_kernels())
      add("scramble/" + std::string(k.name) + at, bench_scramble, k, s.bytes);
    add("fused" + at, bench_fused, s.bytes, CHUNK);
  }
  for (std::size_t chunk : CHUNKS_TRIED) {
    add("fused_256MiB/chunk:" + std::to_string(chunk >> 10) + "KiB", bench_fused, SIZES[2].bytes,
        chunk);
  }
}

// The console report, followed by the ratios of the mean rates of this run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      if (run.error_occurred || rate == run.counters.end()) continue;
      // The run name leaves out the aggregate's suffix, so repetitions and their mean land in the
      // same entry.
      Mean& m = rates_[run.run_name.str()];
      if (run.run_type == Run::RT_Iteration) {
        m.sum += rate->second.value;
        ++m.count;
      } else if (run.aggregate_name == "mean") {
        m.aggregate = rate->second.value;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    struct Ratio {
      const char* of;
      const char* to;
      double target;  // 0: no target, for information
    };
    static constexpr Ratio RATIOS[] = {
        {"crc/crc_update/1MiB", "crc/isal_crc16_t10dif/1MiB", 1.9},
        {"crc/crc_update/1MiB", "crc/table/1MiB", 50},
        {"crc/crc_update/256MiB", "read/256MiB", 0.8},
        {"scramble/scramble_body/256MiB", "read/256MiB", 0.9},
        {"scramble/scramble_body/256MiB", "flip/256MiB", 0},
        {"fused/1MiB", "read/1MiB", 0},
        {"fused/256MiB", "read/256MiB", 0},
    };
    std::printf("\n%-32s %-28s %8s %8s\n", "rate of", "to rate of", "ratio", "target");
    for (const Ratio& r : RATIOS) {
      const auto a = rates_.find(r.of);
      const auto b = rates_.find(r.to);
      if (a == rates_.end() || b == rates_.end()) continue;
      const double ratio = a->second.value() / b->second.value();
      std::printf("%-32s %-28s %8.2f", r.of, r.to, ratio);
      // The unrounded ratio is compared: 0.797 against 0.8 prints as 0.80 and still says MISSED.
      // The verdict is only printed; main returns 0 either way.
      if (r.target > 0) std::printf(" %8.2f %s", r.target, ratio >= r.target ? "met" : "MISSED");
      std::printf("\n");
    }
  }

 private:
  struct Mean {
    double sum = 0;
    int count = 0;
    double aggregate = 0;  // the mean of repetitions, when only that is reported
    // Single runs win over the aggregate when both were reported, so nothing counts twice: rates
    // of 10 and 12 give 22 / 2 = 11.
    double value() const { return count > 0 ? sum / count : aggregate; }
  };
  std::map<std::string, Mean> rates_;
};

}  // namespace
}  // namespace upd::bench

int main(int argc, char** argv) {
  upd::bench::register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  upd::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
