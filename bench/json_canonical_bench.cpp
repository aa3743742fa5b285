// The canonical form of a 1 MiB document, against reading and writing the same document with
// Boost.JSON (parse + serialize), in the same run. The document is made here: records like those
// a support portal exchanges, with members in the order an API writes them (not sorted), nested
// objects and arrays, strings with escapes and non-ASCII text, integers, decimals and exponents.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "src/base/json.h"

namespace {

namespace json = varnolt::json;

// 1 << 20 is 1,048,576 bytes. MakeDocument treats it as a size to stay just under, not one to hit
// exactly.
constexpr std::size_t kTargetSize = 1 << 20;

// Writes JSON text, either compact or indented by two spaces per level.
class Emitter {
 public:
  explicit Emitter(bool indent) : indent_(indent) {}

  // Separate runs before the depth rises, so the bracket belongs to the parent's level and the
  // children indent one step deeper.
  void Open(char c) {
    Separate();
    out_.push_back(c);
    ++depth_;
    first_ = true;
  }
  void Close(char c) {
    --depth_;
    // If first_ is still true the container got no members, so an empty one stays on one line as
    // [] even when indented.
    if (!first_) NewLine();
    out_.push_back(c);
    // The closed container is itself a member of its parent, so the next sibling needs a comma.
    // That is why one flag serves all depths without a stack.
    first_ = false;
  }
  // k is copied without escaping, so it must not hold quotes, backslashes or control characters.
  // Exactly one Raw or Open must follow.
  void Key(std::string_view k) {
    Separate();
    out_.push_back('"');
    out_.append(k);
    out_.append(indent_ ? "\": " : "\":");
    after_key_ = true;
  }
  // raw is written as it is: a literal, or a string with its quotes and escapes.
  void Raw(std::string_view raw) {
    Separate();
    out_.append(raw);
  }
  // The reference is mutable so that MakeDocument can poll the size and finally move the text out.
  std::string& Text() { return out_; }

 private:
  // Runs before each key, value and opening bracket. A value right after its key takes neither
  // comma nor line break, because Key has already placed the separator for the pair.
  void Separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) out_.push_back(',');
    if (depth_ > 0) NewLine();
    first_ = false;
  }
  void NewLine() {
    if (!indent_) return;
    out_.push_back('\n');
    out_.append(2 * depth_, ' ');
  }

  bool indent_;
  std::string out_;
  int depth_ = 0;
  bool first_ = true;
  bool after_key_ = false;
};

// The fixed seed makes runs of one build repeat the same document. Both forms draw the same values
// for the same record, but indentation uses up part of the size, so the indented form holds fewer
// records.
std::string MakeDocument(bool indent) {
  std::mt19937_64 rng(20261215);
  auto pick = [&](auto const& pool) { return pool[rng() % std::size(pool)]; };
  auto number = [&](std::uint64_t below) { return std::to_string(rng() % below); };

  static constexpr std::string_view kNames[] = {"\"Zo\xC3\xAB M\xC3\xBCller\"",
                                                "\"Fran\\u00e7ois Dupont\"",
                                                "\"S\xC3\xB8ren Kierkegaard\"",
                                                "\"\xE6\x9D\xB1\xE4\xBA\xAC \xE6\x94\xAF\xE5\xBA\x97\"",
                                                "\"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 office\"",
                                                "\"Ada Lovelace\"",
                                                "\"Grace Hopper\"",
                                                "\"Jane Doe\"",
                                                "\"na\xC3\xAFve caf\xC3\xA9\"",
                                                "\"Team \xF0\x9F\x9A\x80\""};
  static constexpr std::string_view kNotes[] = {
      "\"Printer on floor 2 is offline since Monday.\\nRestarted the spooler, still failing.\"",
      "\"User says: \\\"the screen goes black after login\\\"; see C:\\\\Users\\\\jdoe\\\\AppData\\\\Local\\\\Temp\"",
      "\"Tabs\\there\\tand\\tthere, a path http:\\/\\/intranet.example\\/help and caf\\u00e9 \\u2014 done\"",
      "\"Plain text without anything special in it, which is the most common kind of note by far.\"",
      "\"R\xC3\xA9sum\xC3\xA9 attached; "
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88 too.\"",
      "\"\""};
  static constexpr std::string_view kEvents[] = {"\"session.start\"", "\"session.end\"", "\"file.transfer\"",
                                                 "\"chat.message\"", "\"elevation.request\""};
  static constexpr std::string_view kTags[] = {"\"vip\"",     "\"windows\"",    "\"linux\"",    "\"printer\"",
                                               "\"network\"", "\"\\u00fcber\"", "\"escalated\""};
  static constexpr std::string_view kCities[] = {"\"Z\xC3\xBCrich\"", "\"S\xC3\xA3o Paulo\"", "\"Oslo\"", "\"Kyiv\"",
                                                 "\"Reykjav\xC3\xADk\""};

  Emitter e(indent);
  e.Open('{');
  e.Key("version");
  e.Raw("\"2.4.1\"");
  e.Key("generated_at");
  e.Raw("\"2026-12-15T05:30:13Z\"");
  e.Key("items");
  e.Open('[');
  // The size is checked only between records, so the last one may start just below 1,046,528
  // bytes. The 2048 spare bytes hold that record and the two closing brackets. Starting id at 1
  // also keeps the modulo for parent from dividing by zero.
  for (std::uint64_t id = 1; e.Text().size() < kTargetSize - 2048; ++id) {
    e.Open('{');
    e.Key("id");
    e.Raw(std::to_string(id));
    e.Key("uuid");
    e.Raw("\"" + std::to_string(rng()) + "-" + number(100000) + "\"");
    e.Key("name");
    e.Raw(pick(kNames));
    e.Key("active");
    e.Raw(rng() % 3 ? "true" : "false");
    e.Key("price");
    // Adding 10 keeps the fraction at two digits, 10 to 99. It can end in zero, as in 12.50, which
    // is valid JSON but not the shortest spelling of the number.
    e.Raw(number(10000) + "." + std::to_string(10 + rng() % 90));
    e.Key("ratio");
    // Gives numbers such as 3.7e-12. The fraction has no leading zeros, so a draw of 7 means .7
    // and not .007.
    e.Raw(number(10) + "." + number(1000) + "e-" + number(20));
    e.Key("tags");
    e.Open('[');
    // Draws zero to three tags, repeats allowed; zero exercises the empty array.
    for (std::uint64_t t = rng() % 4; t > 0; --t) e.Raw(pick(kTags));
    e.Close(']');
    e.Key("address");
    e.Open('{');
    e.Key("street");
    e.Raw("\"" + number(300) + " Main Street\"");
    e.Key("city");
    e.Raw(pick(kCities));
    e.Key("geo");
    e.Open('{');
    e.Key("lat");
    e.Raw("-" + number(90) + "." + number(1000000));
    e.Key("lng");
    e.Raw(number(180) + "." + number(1000000));
    e.Close('}');
    e.Close('}');
    e.Key("notes");
    e.Raw(pick(kNotes));
    e.Key("history");
    e.Open('[');
    for (std::uint64_t h = 1 + rng() % 3; h > 0; --h) {
      e.Open('{');
      e.Key("ts");
      e.Raw(std::to_string(1765776613 + rng() % 1000000));
      e.Key("event");
      e.Raw(pick(kEvents));
      e.Key("ok");
      e.Raw(rng() % 5 ? "true" : "false");
      e.Key("bytes");
      e.Raw(number(1u << 30));
      e.Close('}');
    }
    e.Close(']');
    e.Key("parent");
    // About one record in four names a parent from 1 to id, possibly itself; the first record can
    // only name itself.
    e.Raw(rng() % 4 ? "null" : std::to_string(rng() % id + 1));
    e.Close('}');
  }
  e.Close(']');
  e.Close('}');
  // Text returns an lvalue reference, so without the move the whole text would be copied. The
  // emitter is not used afterwards.
  return std::move(e.Text());
}

// The first call builds and checks both forms, whichever is asked for. Benchmarks must therefore
// call it before their timed loop. The returned reference stays valid until the program exits.
const std::string& Document(bool indent) {
  static const std::string compact = MakeDocument(false);
  static const std::string indented = MakeDocument(true);
  const std::string& doc = indent ? indented : compact;
  // Both sides must read the document, and both of our paths must agree.
  static const bool checked = [] {
    for (const std::string* d : {&compact, &indented}) {
      auto ours = json::Canonicalize(*d);
      auto tree = json::Parse(*d);
      boost::system::error_code ec;
      boost::json::parse(*d, ec);
      // The failure tests come first, so the results are dereferenced only when they hold values.
      // Boost.JSON is checked for an error only; its output is not compared.
      if (!ours || !tree || ec || *ours != json::Canonical(*tree)) {
        std::fprintf(stderr, "json_canonical_bench: the document does not read the same on all paths\n");
        std::abort();
      }
    }
    return true;
  }();
  (void)checked;
  return doc;
}

// Goes from text to canonical text in one call. The output is also destroyed inside the loop, so
// freeing it is part of the measured time.
void BM_Canonicalize(benchmark::State& state) {
  const std::string& doc = Document(state.range(0) != 0);
  for (auto _ : state) {
    auto out = json::Canonicalize(doc);
    benchmark::DoNotOptimize(out);
  }
  // Throughput counts input bytes, not output bytes, so the three benchmarks compare directly on
  // the same document.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_ParseThenCanonical(benchmark::State& state) {
  const std::string& doc = Document(state.range(0) != 0);
  for (auto _ : state) {
    auto v = json::Parse(doc);
    // Dereferenced without a test: Document has already aborted the program if this text does not
    // parse.
    std::string out = json::Canonical(*v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_BoostParseSerialize(benchmark::State& state) {
  const std::string& doc = Document(state.range(0) != 0);
  for (auto _ : state) {
    // This overload throws on bad input, which Document has ruled out. Boost.JSON keeps members in
    // insertion order, so this baseline does no sorting.
    boost::json::value v = boost::json::parse(doc);
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// Argument 0: compact document; 1: indented.
BENCHMARK(BM_Canonicalize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoostParseSerialize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseThenCanonical)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
