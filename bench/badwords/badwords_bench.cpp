// HasBadWord on 1,000 club names (4 to 40 characters, Chinese and Latin mixed, some with noise,
// some with a dictionary word) against a 20,000-word dictionary, side by side with the
// straightforward search: the same noise removal, then a substring find of every word, keeping
// the leftmost-starting, shortest. Rounds alternate the two; each round gives one ratio and the
// median is reported. Also: allocations per call, the dictionary's resident size, and the cost
// of taking the published dictionary (SwapSlot::Read) beside std::atomic<std::shared_ptr>.
//
//   badwords_bench [rounds]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "badwords/badwords.h"
#include "badwords/slot.h"
#include "badwords/trie.h"
#include "core/flags.h"
#include "sim/dict-server/server.h"

// Counts allocations, to show that a search makes none beyond its answer.
static std::atomic<long> g_allocations{0};
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

std::mt19937 rng(20201207);

int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

std::string Chinese() {  // a common CJK character
  std::string s;
  badwords::AppendUtf8(s, char32_t(0x4E00 + Uniform(0, 3499)));
  return s;
}

std::string Latin() { return std::string(1, char('a' + Uniform(0, 25))); }

std::vector<std::string> Dictionary() {
  std::vector<std::string> words;
  std::set<std::string> seen;
  while (words.size() < 20000) {
    std::string w;
    if (Uniform(0, 9) < 8) {
      for (int i = Uniform(2, 4); i > 0; --i) w += Chinese();
    } else {
      for (int i = Uniform(3, 8); i > 0; --i) w += Latin();
    }
    if (seen.insert(w).second) words.push_back(w);
  }
  return words;
}

std::vector<std::string> Names(const std::vector<std::string>& dict) {
  static const char kNoise[] = {' ', '|', '&', '%', '$', '@', '*'};
  std::vector<std::string> names;
  for (int n = 0; n < 1000; ++n) {
    std::string name;
    const int length = Uniform(4, 40);
    const bool noisy = Uniform(0, 3) == 0;
    for (int i = 0; i < length; ++i) {
      name += Uniform(0, 2) ? Chinese() : Latin();
      if (noisy && Uniform(0, 4) == 0) name += kNoise[Uniform(0, 6)];
    }
    if (Uniform(0, 9) == 0) name += dict[std::size_t(Uniform(0, 19999))];  // one in ten
    names.push_back(name);
  }
  return names;
}

// The straightforward search.
std::string Reference(const std::vector<std::string>& dict, const std::string& text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = badwords::DecodeRune(text, i);
    if (!badwords::IsNoise(c)) cleaned.append(text, at, i - at);
  }
  std::size_t best_pos = std::string::npos, best_len = 0;
  for (const std::string& w : dict) {
    const std::size_t pos = cleaned.find(w);
    if (pos == std::string::npos) continue;
    if (pos < best_pos || (pos == best_pos && w.size() < best_len)) {
      best_pos = pos;
      best_len = w.size();
    }
  }
  return best_pos == std::string::npos ? std::string() : cleaned.substr(best_pos, best_len);
}

long ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ns per read of a published object, `threads` threads reading at once.
template <class Read>
double ReadCost(int threads, Read read) {
  constexpr long kReads = 2000000;
  std::atomic<long> sink{0};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      long local = 0;
      for (long i = 0; i < kReads; ++i) local += read();
      sink += local;
    });
  }
  for (auto& t : pool) t.join();
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return ns / kReads;  // per read, as each thread sees it
}

}  // namespace

int main(int argc, char** argv) {
  core::Flags args(argc, argv);
  const int rounds = args.ArgNumber<int>(0, 7, 1, 1000);
  if (!args.Done()) {
    std::fprintf(stderr, "%s\nusage: badwords_bench [ROUNDS]\n", args.Error().c_str());
    return 2;
  }
  const std::vector<std::string> dict = Dictionary();
  const std::vector<std::string> names = Names(dict);
  std::string file;
  for (const std::string& w : dict) file += w + "\n";

  dictsim::Server server({});
  server.SetFile(file);
  if (core::Error err = server.Start()) {
    std::fprintf(stderr, "dict server: %s\n", err.Text().c_str());
    return 1;
  }

  badwords::Filter filter;
  badwords::Config config;
  config.SetDictURL(server.URL())
      .SetLogger(std::make_shared<badwords::DefaultLogger>([](std::string_view) {}));
  if (core::Error err = filter.Init(config)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  server.Stop();
  // The dictionary's resident size: the tree's heap, and what the process grows by when it
  // builds one more (the words' scratch freed).
  const std::vector<std::string_view> views(dict.begin(), dict.end());
  malloc_trim(0);
  const long before = ResidentBytes();
  const auto tree = badwords::Trie::Build(views);
  malloc_trim(0);
  const long after = ResidentBytes();

  int found = 0;
  for (const std::string& name : names) {
    const std::string ours = filter.HasBadWord(name);
    if (ours != Reference(dict, name)) {
      std::fprintf(stderr, "answers differ for %s: %s / %s\n", name.c_str(), ours.c_str(),
                   Reference(dict, name).c_str());
      return 1;
    }
    found += !ours.empty();
  }

  std::vector<double> ours_ns, ref_ns, ratios;
  long allocations = 0, calls = 0;
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (const std::string& name : names) sink += Reference(dict, name).size();
    auto t1 = Clock::now();
    const long a0 = g_allocations.load();
    constexpr int kRepeat = 100;  // the fast side runs the names many times for a stable figure
    for (int k = 0; k < kRepeat; ++k) {
      for (const std::string& name : names) sink += filter.HasBadWord(name).size();
    }
    auto t2 = Clock::now();
    allocations += g_allocations.load() - a0;
    calls += kRepeat * long(names.size());
    const double ref = std::chrono::duration<double, std::nano>(t1 - t0).count() / names.size();
    const double ours = std::chrono::duration<double, std::nano>(t2 - t1).count() /
                        (double(kRepeat) * names.size());
    ref_ns.push_back(ref);
    ours_ns.push_back(ours);
    ratios.push_back(ref / ours);
    std::printf(
        "  round %d: straightforward %10.0f ns/call  HasBadWord %7.1f ns/call  ratio %.0f\n", r + 1,
        ref, ours, ref / ours);
  }
  std::printf("names: %zu (%d with a word), dictionary: %zu words, %zu nodes\n", names.size(),
              found, tree->WordCount(), tree->NodeCount());
  std::printf("straightforward search: %.0f ns/call (median)\n", Median(ref_ns));
  std::printf("HasBadWord:             %.1f ns/call (median)\n", Median(ours_ns));
  std::printf("ratio: %.0f (median of the rounds; goal: at least 100)\n", Median(ratios));
  std::printf("allocations per call: %.3f (answers of up to 15 bytes need none)\n",
              double(allocations) / double(calls));
  std::printf("dictionary: tree heap %.2f MiB, resident growth for one tree %.2f MiB\n",
              tree->Bytes() / 1048576.0, (after - before) / 1048576.0);

  // Taking the published dictionary, alone and with 8 threads at once.
  badwords::SwapSlot<int> slot;
  slot.Publish(std::make_unique<const int>(1));
  std::atomic<std::shared_ptr<const int>> shared(std::make_shared<const int>(1));
  for (int threads : {1, 8}) {
    const double swap_slot = ReadCost(threads, [&] { return long(*slot.Read().get()); });
    const double atomic_shared = ReadCost(threads, [&] { return long(*shared.load()); });
    std::printf(
        "read of the published dictionary, %d thread(s): SwapSlot %.1f ns, "
        "atomic<shared_ptr> %.1f ns\n",
        threads, swap_slot, atomic_shared);
  }
  return sink == 42 ? 2 : 0;
}
