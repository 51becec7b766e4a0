// The sensitive-word dictionary: the search over the prefix tree, the file's line rules, the
// digest of "Content-MD5", and fetching, checking and the update loop against the dictionary
// file server simulator on loopback.
#include "badwords/badwords.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ascii.h"
#include "core/clock.h"
#include "sim/dict-server/server.h"
#include "support/env.h"

namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The views are not copied here, so the strings behind them must live at least until Build
// returns; literals always do.
std::unique_ptr<const badwords::Trie> Dict(std::vector<std::string_view> words) {
  return badwords::Trie::Build(words);
}

// ---- The search ------------------------------------------------------------------------------

TEST(SearchTest, LeftmostStartThenShortestWordAfterNoiseRemoval) {
  struct Case {
    std::vector<std::string_view> words;
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {{"ab", "abc"}, "xabcx", "ab"},  // the shorter of two words starting at one place
      {{"bc", "abc"}, "abc", "abc"},   // the word starting leftmost, though longer
      {{"ab"}, "a b", "ab"},           // a blank is noise
      {{"ab"}, "|&%$@* \t\r\n\f", ""},
      {{"ab"}, "x|a&%$@* \t\n\r\fb", "ab"},
      {{"a b"}, "a b", ""},   // a word with a blank can never be found
      {{"ab"}, "|| &&", ""},  // noise only
      {{"ab"}, "", ""},
      {{"傻瓜", "傻"}, "你是个傻瓜", "傻"},
      {{"赌博"}, "快来 赌|博 吧", "赌博"},
      {{"Ab"}, "ab AB", ""},                // exact: no case folding
      {{"ａｂ"}, "ab", ""},                 // nor width folding
      {{"abcd", "bc"}, "abcx", "bc"},       // a dead end at the first start, a word at the next
      {{"\xff"}, "x\xfe", "\xef\xbf\xbd"},  // invalid bytes are U+FFFD on both sides
      {{"中"}, "\xe4 \xb8\xad", ""},        // noise between bytes does not make a character
      {{"🀄牌"}, "打🀄 牌", "🀄牌"},
  };
  // Each case again with a root of many children, which the tree looks up in a table: 200
  // words of private-use characters that no text holds.
  std::vector<std::string> padding(200);
  for (std::size_t i = 0; i < padding.size(); ++i) {
    // Each padding word has two characters. The first runs from U+E000 to U+E0C7 and differs every
    // time, which gives the root 200 more children; the second is the same for all.
    badwords::AppendUtf8(padding[i], char32_t(0xE000 + i));
    badwords::AppendUtf8(padding[i], char32_t(0xE000));
  }
  for (const Case& c : cases) {
    EXPECT_EQ(Dict(c.words)->Search(c.text), c.want) << "text: " << c.text;
    std::vector<std::string_view> wide(c.words);
    // The added views point into padding, which is complete by now and must not change while they
    // are in use.
    wide.insert(wide.end(), padding.begin(), padding.end());
    EXPECT_EQ(Dict(wide)->Search(c.text), c.want) << "wide root, text: " << c.text;
  }
}

TEST(SearchTest, TextsLongerThanTheInlineBufferAreSearchedWhole) {
  // The word starts 300 bytes into a text of 606, with noise after it, so a search that looked
  // only at the beginning of the text would miss it.
  const std::string text = std::string(300, 'x') + "坏词" + std::string(300, '*');
  EXPECT_EQ(Dict({"坏词"})->Search(text), "坏词");
  EXPECT_EQ(Dict({"坏词"})->Search(std::string(1000, 'y')), "");
}

TEST(SearchTest, TreeIsCompact) {
  std::vector<std::string> owned;
  for (int i = 0; i < 20000; ++i) {
    std::string w;
    // 7919 has no common factor with 20000, so the first characters are all different, U+4E00 to
    // U+9C1F, and so are the 20000 words.
    badwords::AppendUtf8(w, char32_t(0x4E00 + (i * 7919) % 20000));
    // The largest product, 19999 * 104729 = 2094475271, still fits a 32-bit int; with more than
    // about 20500 words it would overflow.
    badwords::AppendUtf8(w, char32_t(0x4E00 + (i * 104729) % 20000));
    badwords::AppendUtf8(w, char32_t(0x4E00 + i % 97));
    owned.push_back(w);
  }
  // The views are taken only after owned has stopped growing: a push_back that reallocates moves
  // the strings, and a short string keeps its bytes inside the object.
  std::vector<std::string_view> words(owned.begin(), owned.end());
  words.push_back("");             // skipped
  words.push_back(words.front());  // counted once
  auto dict = badwords::Trie::Build(words);
  EXPECT_EQ(dict->WordCount(), 20000u);
  // 3 MiB for 20000 words is about 157 bytes a word, where the text itself takes 9.
  EXPECT_LT(dict->Bytes(), std::size_t{3} << 20);
  // "前" is U+524D, inside the range of first characters, so some word starts with it too. The
  // search has to give up that start and go on to the next character.
  EXPECT_EQ(dict->Search("前" + owned[1234] + "后"), owned[1234]);
}

// ---- The file ------------------------------------------------------------------------------

TEST(FileTest, LinesAreWordsTakenWhole) {
  // Only the line end is removed: "c d" loses its "\r\n", "  e " keeps its blanks, empty lines
  // give no word, and the last line counts without a line end.
  EXPECT_THAT(badwords::SplitWords("ab\nc d\r\n\n  e \r\n\r\nlast"),
              ElementsAre("ab", "c d", "  e ", "last"));
  EXPECT_THAT(badwords::SplitWords("a\r"), ElementsAre("a\r"));  // a lone "\r" at the end stays
  EXPECT_THAT(badwords::SplitWords("\n\r\n"), IsEmpty());
}

TEST(FileTest, LongLinesArriveIn4096BytePieces) {
  const std::string a(4096, 'a'), b(10, 'b');
  // The line of 4106 bytes is cut after 4096, and the remaining 10 bytes become a word of their
  // own.
  EXPECT_THAT(badwords::SplitWords(a + b + "\nz"), ElementsAre(a, b, "z"));
  EXPECT_THAT(badwords::SplitWords(a + "\nz"), ElementsAre(a, "z"));  // nothing left over
  // A "\r\n" across the boundary is still a line end, not part of a word.
  const std::string c(4095, 'c');
  // 4095 bytes and the "\r" fill the piece of 4096 exactly, so the "\n" is the first byte after
  // it.
  EXPECT_THAT(badwords::SplitWords(c + "\r\nz"), ElementsAre(c, "z"));
}

// ---- The digest ------------------------------------------------------------------------------

TEST(DigestTest, Base64WithOrWithoutPaddingAndStoppingAtABadCharacter) {
  const std::string md5 = dictsim::Server::ContentMd5("ab\nabc\n", true);
  const std::string unpadded = dictsim::Server::ContentMd5("ab\nabc\n", false);
  // 16 bytes take six groups of four characters, 24 in all; the last group holds a single byte and
  // ends in two padding characters, hence 22 without them.
  ASSERT_EQ(md5.size(), 24u);
  ASSERT_EQ(unpadded.size(), 22u);
  EXPECT_EQ(badwords::base64Decode(unpadded).size(), 16u);
  EXPECT_EQ(badwords::base64Decode(unpadded), badwords::base64Decode(md5));

  // A character carries six bits, so one left over makes no byte: "Q" gives nothing and "QUJDQ"
  // only "ABC". Two left over give one byte and three give two.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"QUJD", "ABC"},
      {"QUI", "AB"},
      {"QQ", "A"},
      {"QUJDRA", "ABCD"},
      {"QUJD!UJD", "ABC"},  // the group with the bad character is dropped
      {"QUJDQU!", "ABC"},   // (3 mod 4: padded, then the bad group)
      {"QUJDQUJD", "ABCABC"},
      {"QUJ\r\nD", "ABC"},
      {"Q", ""},
      {"QUJDQ", "ABC"},
      {"QQ==QUJD", "A"},  // nothing after the padding
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(badwords::base64Decode(c.in), c.want) << c.in;
  }
  // DigestOf decodes the base64 and writes the 16 bytes as 32 lowercase hex digits, so the
  // header's padding makes no difference to a comparison.
  EXPECT_EQ(badwords::DigestOf("1B2M2Y8AsgTpgAmY7PhCfg=="), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(badwords::DigestOf("1B2M2Y8AsgTpgAmY7PhCfg"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(badwords::DigestOf(""), "");
}

// ---- The logger ------------------------------------------------------------------------------

// A DefaultLogger whose lines are kept.
struct Lines {
  // The callback holds this and writes to mu and all, which are declared further down. It may run
  // only while the whole Lines exists, so whatever logs through it has to stop before the Lines is
  // destroyed.
  std::shared_ptr<badwords::DefaultLogger> logger =
      std::make_shared<badwords::DefaultLogger>([this](std::string_view line) {
        std::lock_guard lock(mu);
        all.emplace_back(line);
      });
  // Returns a copy made under the lock, because a Filter's update loop may add lines while a test
  // reads them.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return all;
  }
  bool Has(const std::string& line) {
    for (const std::string& l : Get()) {
      if (l == line) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> all;
};

TEST(LoggerTest, LevelsAndTags) {
  // Errors are printed at each of these levels, info lines up to level 1, and debug lines at 0
  // alone, so -1 prints less than 0 does.
  struct Case {
    int8_t level;
    std::vector<std::string> want;
  } cases[] = {
      {0, {"[DEBUG] d 1", "[INFO] i x", "[ERROR] e 2"}},
      {1, {"[INFO] i x", "[ERROR] e 2"}},
      {-1, {"[INFO] i x", "[ERROR] e 2"}},  // debug lines at exactly 0
      {2, {"[ERROR] e 2"}},
  };
  for (const Case& c : cases) {
    Lines lines;
    lines.logger->SetLevel(c.level);
    const int64_t one = 1, two = 2;
    const std::string x = "x";
    const text::Arg d[] = {one}, i[] = {x}, e[] = {two};
    lines.logger->Debugf("d %d", d);
    lines.logger->Infof("i %s", i);
    lines.logger->Errorf("e %d", e);
    // An int8_t would be printed as a character, hence the conversion.
    EXPECT_EQ(lines.Get(), c.want) << int(c.level);
  }
}

// ---- Against the file server -------------------------------------------------------------

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file is in place before the server starts. Most tests rely on these two words: "xabcx"
    // gives "ab", the shorter of the two that start there.
    server_.SetFile("ab\nabc\n");
    ASSERT_FALSE(server_.Start());
  }

  // The interval is in seconds. The default 0 loads the dictionary once and starts no loop, so a
  // test decides itself when UpdateDict runs.
  badwords::Config Conf(int64_t interval = 0) {
    badwords::Config c;
    c.SetDictURL(server_.URL() + "?_v=2020120701")
        .SetCheckInterval(interval)
        .SetLogger(lines_.logger);
    return c;
  }

  static std::string Hex(const std::string& raw) {
    return core::Hex(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  }

  dictsim::Server server_{{}};
  Lines lines_;
};

TEST_F(FilterTest, InitRefusesAnIncompleteConfig) {
  badwords::Filter f;
  badwords::Config no_url = Conf();
  no_url.DictURL.clear();
  EXPECT_EQ(f.Init(no_url).Text(), "dictionary url empty");
  badwords::Config no_logger = Conf();
  no_logger.Logger.reset();
  EXPECT_EQ(f.Init(no_logger).Text(), "must be set Logger");
  // Both configurations were refused before a request was made or a loop started.
  EXPECT_EQ(server_.Gets(), 0);
  EXPECT_EQ(f.LoopState(), 0);
}

TEST_F(FilterTest, InitFetchesTheDictionaryAndItsDigest) {
  badwords::Filter f;
  EXPECT_EQ(f.HasBadWord("xabcx"), "");  // nothing loaded yet
  ASSERT_FALSE(f.Init(Conf()));
  EXPECT_TRUE(f.Loaded());
  EXPECT_EQ(f.HasBadWord("xabcx"), "ab");
  // Digest holds the hex form of the Content-MD5 that came with the GET, not the header's base64
  // text.
  EXPECT_EQ(f.Digest(), Hex(badwords::base64Decode(dictsim::Server::ContentMd5("ab\nabc\n"))));
  // This line appears without a call to SetLevel, so a new DefaultLogger is at level 0, the one
  // that prints debug lines.
  EXPECT_TRUE(lines_.Has("[DEBUG] fetch dictionary, url: " + server_.URL() + "?_v=2020120701"));
}

TEST_F(FilterTest, FirstFetchFailureLeavesNoDictionary) {
  badwords::Filter f;
  // With an interval of 1 a successful Init would start the loop; the failed fetch must keep it
  // from starting.
  badwords::Config c = Conf(1);
  server_.Stop();
  const core::Error err = f.Init(c);
  EXPECT_THAT(err.Text(), HasSubstr("failed to fetch dict, url: " + c.DictURL + ", error: "));
  EXPECT_FALSE(f.Loaded());
  EXPECT_EQ(f.LoopState(), 0);
  EXPECT_EQ(f.HasBadWord("ab"), "");
}

TEST_F(FilterTest, HeadWithTheSameDigestFetchesNothingAndADifferentOneFetches) {
  badwords::Filter f;
  ASSERT_FALSE(f.Init(Conf()));
  ASSERT_EQ(server_.Gets(), 1);

  // UpdateDict asks with a HEAD first and compares digests; it sends a GET only when they differ.
  // Init itself sends no HEAD, so the count below is 1.
  EXPECT_FALSE(f.UpdateDict());
  EXPECT_EQ(server_.Heads(), 1);
  EXPECT_EQ(server_.Gets(), 1);

  // The unpadded form of the same digest is the same digest.
  server_.SetMd5(dictsim::Md5Header::kUnpadded);
  EXPECT_FALSE(f.UpdateDict());
  EXPECT_EQ(server_.Gets(), 1);

  server_.SetMd5(dictsim::Md5Header::kPadded);
  server_.SetFile("bc\nabc\n");
  EXPECT_FALSE(f.UpdateDict());
  EXPECT_EQ(server_.Gets(), 2);
  // The old dictionary would answer "ab" here, so "abc" shows that the new one is in use.
  EXPECT_EQ(f.HasBadWord("abc"), "abc");
}

TEST_F(FilterTest, GetWithoutContentMd5IsFetchedAgainAtEveryCheck) {
  server_.SetGetWithoutMd5(true);  // the HEAD still carries it
  badwords::Filter f;
  ASSERT_FALSE(f.Init(Conf()));
  EXPECT_EQ(f.Digest(), "");
  server_.SetFile("xyz\n");
  ASSERT_FALSE(f.UpdateDict());
  ASSERT_FALSE(f.UpdateDict());
  // One GET from Init and one from each UpdateDict: the stored digest stays empty, so the one in
  // the HEAD differs from it every time, even when the file is unchanged.
  EXPECT_EQ(server_.Gets(), 3);
  EXPECT_EQ(f.HasBadWord("wxyz"), "xyz");
}

TEST_F(FilterTest, CheckFailuresKeepTheDictionary) {
  badwords::Filter f;
  ASSERT_FALSE(f.Init(Conf()));
  const std::string url = Conf().DictURL;
  // A changed file waits on the server during all the failures below, so a dictionary replaced by
  // mistake would no longer find "ab" at the end.
  server_.SetFile("other\n");
  // 304 gets no special treatment as "not modified": it fails the check just as 404 does.
  for (int status : {304, 404}) {
    server_.SetHeadStatus(status);
    EXPECT_EQ(f.UpdateDict().Text(), "failed to check modified, url: " + url +
                                         ", http status code: " + std::to_string(status));
  }
  server_.SetHeadStatus(200);
  server_.SetMd5(dictsim::Md5Header::kAbsent);
  EXPECT_EQ(f.UpdateDict().Text(),
            "failed to check modified, url: " + url + ", Content-MD5 was empty");
  server_.SetMd5(dictsim::Md5Header::kPadded);
  server_.SetTruncatedGet(true);  // the body ends before its promised length
  EXPECT_THAT(f.UpdateDict().Text(), HasSubstr("failed to read dict, url: " + url + ", error: "));
  server_.Stop();
  EXPECT_THAT(f.UpdateDict().Text(),
              HasSubstr("failed to check modified, url: " + url + ", error: "));
  EXPECT_EQ(f.HasBadWord("xabcx"), "ab");
  // Init made the first GET and the truncated answer was the second; the checks that failed at the
  // HEAD never got as far as a GET.
  EXPECT_EQ(server_.Gets(), 2);
}

TEST_F(FilterTest, AnErrorPageIsNoDictionary) {
  const std::string url = Conf().DictURL;
  for (int status : {404, 500, 503}) {
    SCOPED_TRACE(status);
    server_.SetGetStatus(status);
    badwords::Filter first;  // at start: no dictionary, no loop
    EXPECT_EQ(first.Init(Conf(1)).Text(), "failed to fetch dict, url: " + url +
                                              ", http status code: " + std::to_string(status));
    EXPECT_FALSE(first.Loaded());
    EXPECT_EQ(first.LoopState(), 0);
    EXPECT_EQ(first.HasBadWord("abc"), "");

    server_.SetGetStatus(200);
    badwords::Filter running;  // later: the dictionary in use stays
    ASSERT_FALSE(running.Init(Conf()));
    // The file has to change as well: with the same digest the HEAD would end the update, and the
    // GET with the error status would never be sent.
    server_.SetFile("xyz\n");
    server_.SetGetStatus(status);
    EXPECT_EQ(running.UpdateDict().Text(), "failed to fetch dict, url: " + url +
                                               ", http status code: " + std::to_string(status));
    EXPECT_EQ(running.HasBadWord("abc"), "ab");
    EXPECT_EQ(running.HasBadWord("xyz"), "");
    // Puts the words back for the next status, whose running filter must load "ab" again.
    server_.SetFile("ab\nabc\n");
  }
}

TEST_F(FilterTest, AnyTwoHundredHeadIsACheck) {
  badwords::Filter f;
  ASSERT_FALSE(f.Init(Conf()));
  server_.SetHeadStatus(203);
  server_.SetFile("xyz\n");
  EXPECT_FALSE(f.UpdateDict());
  EXPECT_EQ(f.HasBadWord("xyz"), "xyz");
}

TEST_F(FilterTest, AFileOver16MiBIsRefused) {
  std::string file(std::size_t{16} << 20, 'a');  // one word, "a", eight million times
  for (std::size_t i = 1; i < file.size(); i += 2) file[i] = '\n';
  server_.SetFile(file);
  // Constructed without options, so its default limit applies: a body of exactly 16777216 bytes is
  // still accepted.
  badwords::Filter bound;
  ASSERT_FALSE(bound.Init(Conf()));
  EXPECT_EQ(bound.HasBadWord("xax"), "a");

  // One byte more passes the limit. It also changes the digest, so the UpdateDict of bound goes on
  // to the GET and fails there, keeping its dictionary.
  file += "b";
  server_.SetFile(file);
  badwords::Filter over;
  EXPECT_THAT(over.Init(Conf()).Text(), HasSubstr("failed to read dict"));
  EXPECT_FALSE(over.Loaded());
  EXPECT_THAT(bound.UpdateDict().Text(), HasSubstr("failed to read dict"));
  EXPECT_EQ(bound.HasBadWord("xax"), "a");
}

TEST_F(FilterTest, OversizedOrSlowAnswersAreFailures) {
  // The file has 7 bytes, 3 more than this filter accepts.
  badwords::Filter small({.max_body = 4});
  EXPECT_THAT(small.Init(Conf()).Text(), HasSubstr("failed to read dict"));
  EXPECT_FALSE(small.Loaded());

  badwords::Filter hasty({.request_timeout = std::chrono::milliseconds(200)});
  server_.SetDelay(std::chrono::milliseconds(2000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(hasty.Init(Conf()).Text(), HasSubstr("failed to fetch dict"));
  // The answer takes 2000 ms, so an Init that returns within 1500 ms was ended by its own time-out
  // of 200 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(FilterTest, CheckIntervalZeroLoadsOnceAndNeverChecks) {
  badwords::Filter f;
  ASSERT_FALSE(f.Init(Conf(0)));
  // Real time in which a loop started by mistake would show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(f.LoopState(), 0);
  f.AutoUpdate();  // returns at once
  EXPECT_EQ(server_.Heads(), 0);
  EXPECT_EQ(server_.Gets(), 1);
}

TEST_F(FilterTest, TheLoopChecksEveryIntervalLogsFailuresAndStops) {
  core::TestClock clock;  // the loop waits on it: the test moves it
  badwords::Filter f;
  ASSERT_FALSE(f.Init(Conf(600)));
  // The clock may move only once the loop is in its wait; an earlier step could pass before the
  // loop has set its deadline, and the first check would come late.
  ASSERT_TRUE(testsupport::Await([&] { return f.LoopState() == 2; }));
  f.AutoUpdate();  // a second loop does not start
  server_.SetHeadStatus(404);
  clock.Advance(std::chrono::seconds(599));
  // One second short of the interval. That no HEAD comes can only be seen by waiting, here 100 ms
  // of real time.
  EXPECT_FALSE(testsupport::Await([&] { return server_.Heads() > 0; }, milliseconds(100)));
  for (int tick = 1; tick <= 2; ++tick) {
    // The first step adds the second missing from 600; the next one is a whole interval.
    clock.Advance(std::chrono::seconds(tick == 1 ? 1 : 600));
    ASSERT_TRUE(testsupport::Await([&] { return server_.Heads() == tick; })) << tick;
  }
  // The server counts a HEAD before the loop logs its failure, so the test waits for all four
  // lines before it stops the loop: the fetch, the interval and two errors.
  ASSERT_TRUE(testsupport::Await([&] { return lines_.Get().size() >= 4; }));
  f.Stop();
  EXPECT_EQ(f.LoopState(), 0);
  EXPECT_EQ(f.HasBadWord("abc"), "ab");
  const std::string url = Conf().DictURL;
  EXPECT_TRUE(lines_.Has("[DEBUG] string automatical update, interval: 600"));
  EXPECT_TRUE(
      lines_.Has("[ERROR] failed to automatical update dictionary, error: failed to "
                 "check modified, url: " +
                 url + ", http status code: 404"));
  // No wait is needed here: Stop returns after the loop has written its last line.
  EXPECT_EQ(lines_.Get().back(), "[DEBUG] automatical update stopped");
}

TEST_F(FilterTest, ThePackageFunctionsUseTheFilterInitInstalled) {
  EXPECT_EQ(badwords::Init(Conf(600)).Text(), "");
  EXPECT_EQ(badwords::HasBadWord("xabcx"), "ab");
  server_.SetFile("xy\n");
  EXPECT_FALSE(badwords::UpdateDict());
  // "xabcx" does not contain "xy", so the empty answer shows that the old words are gone.
  EXPECT_EQ(badwords::HasBadWord("xabcx"), "");
  EXPECT_EQ(badwords::HasBadWord("wxyz"), "xy");
  badwords::Stop();
  EXPECT_TRUE(lines_.Has("[DEBUG] automatical update stopped"));
  // A failed Init installs a Filter without a dictionary.
  server_.Stop();
  EXPECT_TRUE(badwords::Init(Conf(600)));
  // The filter installed before would still find "xy". A failed Init thus loses the dictionary,
  // while a failed UpdateDict keeps it.
  EXPECT_EQ(badwords::HasBadWord("wxyz"), "");
}

}  // namespace
