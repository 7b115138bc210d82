// Decoding a document against its schema runs on every CheckTx and DeliverTx. These measure it
// beside the bare simdjson DOM parse of the same bytes, which is the floor under it.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "avro/codec.h"
#include "avro/schema.h"

namespace {

// Measures what it costs to turn one fixed JSON document into a typed value under an Avro schema,
// with a bare simdjson parse of the same bytes for comparison. The decode benchmarks build their
// codec before the timed loop, so schema work stays out of their figures; building a codec and
// parsing a schema are timed separately at the end. Throughput is counted in bytes of the input
// document throughout, which makes the decode, decode-and-write and simdjson rates directly
// comparable.
constexpr const char* kSchema = R"({"type": "record", "name": "Book", "namespace": "lib",
  "fields": [
    {"name": "id", "type": "string", "primary": true, "index": {"type": "keyword"}},
    {"name": "title", "type": "string", "index": {"type": "text"}},
    {"name": "summary", "type": "string", "index": {"type": "text"}},
    {"name": "year", "type": "int"},
    {"name": "pages", "type": "long"},
    {"name": "price", "type": "double"},
    {"name": "tags", "type": {"type": "array", "items": "string"}},
    {"name": "attrs", "type": {"type": "map", "values": "string"}},
    {"name": "format", "type": {"type": "enum", "name": "Format",
                                "symbols": ["PAPER", "HARDCOVER", "EBOOK"]}},
    {"name": "author", "type": ["null", {"type": "record", "name": "Author", "fields": [
        {"name": "name", "type": "string"}, {"name": "country", "type": "string"}]}]}
  ]})";

// About 1 KB.
std::string document() {
  // The author is wrapped in a "lib.Author" key because Avro's JSON encoding names the chosen
  // branch of a union, and the nested record inherits the namespace "lib" from Book. Renaming
  // either in the schema means changing this key too.
  return R"({"id": "978-0-13-468599-1", "title": "The Art of Computer Programming, Volume 4B",)"
         R"( "summary": "Combinatorial algorithms, part two: backtracking, dancing links,)"
         R"( satisfiability and the many ways in which a careful programmer can search an)"
         R"( enormous space of possibilities without looking at every one of them. The)"
         R"( volume continues the treatment begun in the previous one and closes with a)"
         R"( long chapter of exercises and answers, some of which are research problems.",)"
         R"( "year": 2022, "pages": 714, "price": 79.99,)"
         R"( "tags": ["algorithms", "combinatorics", "backtracking", "sat", "reference",)"
         R"( "classic", "mathematics"],)"
         R"( "attrs": {"publisher": "Addison-Wesley", "language": "en", "edition": "first",)"
         R"( "binding": "hardcover", "series": "TAOCP", "isbn10": "0201038048",)"
         R"( "weight": "1.2 kg", "dimensions": "24 x 16 x 4 cm"},)"
         R"( "format": "HARDCOVER",)"
         R"( "author": {"lib.Author": {"name": "Donald E. Knuth", "country": "United States"}}})";
}

void BM_AvroDecodeJSON(benchmark::State& state) {
  auto codec = norvask::avro::Codec::New(kSchema);
  if (!codec) {
    state.SkipWithError(codec.error().Message().c_str());
    return;
  }
  const std::string doc = document();
  for (auto _ : state) {
    auto v = (*codec)->DecodeJSON(doc);
    if (!v) {
      // SkipWithError does not leave a range-for loop by itself, hence the return.
      state.SkipWithError(v.error().Message().c_str());
      return;
    }
    // Keeps the decoded value observable, so the compiler cannot drop the work that produced it.
    benchmark::DoNotOptimize(v);
  }
  // The library divides this total by the elapsed time: 1,000 iterations over a 1,000-byte
  // document count as 1,000,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_AvroDecodeJSON);

void BM_SimdjsonDOMParse(benchmark::State& state) {
  const std::string doc = document();
  // One parser serves all iterations, so its buffers are allocated early and then reused. The
  // element points into the parser's memory and is valid only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element e;
    // The true argument lets simdjson copy the input into a padded buffer when the string lacks
    // the spare bytes it reads past the end; any such copy is part of the measured time.
    if (parser.parse(doc.data(), doc.size(), true).get(e) != simdjson::SUCCESS) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SimdjsonDOMParse);

// Decoding then writing the value as the indexer and store do at commit.
void BM_AvroDecodeAndWriteJSON(benchmark::State& state) {
  auto codec = norvask::avro::Codec::New(kSchema);
  if (!codec) {
    state.SkipWithError(codec.error().Message().c_str());
    return;
  }
  const std::string doc = document();
  for (auto _ : state) {
    auto v = (*codec)->DecodeJSON(doc);
    auto out = v ? norvask::avro::ToJSON(*v) : std::string();
    benchmark::DoNotOptimize(out);
  }
  // Counts the bytes read, not the length of the JSON written out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_AvroDecodeAndWriteJSON);

// Building the codec: paid once per committed schema, since codecs are cached.
void BM_CodecNew(benchmark::State& state) {
  // The returned temporary is destroyed within the iteration, so its release is timed along with
  // the construction.
  for (auto _ : state) benchmark::DoNotOptimize(norvask::avro::Codec::New(kSchema));
}
BENCHMARK(BM_CodecNew);

// The lenient parse of schema creation.
void BM_ParseSchema(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(norvask::avro::ParseSchema(kSchema));
}
BENCHMARK(BM_ParseSchema);

}  // namespace

BENCHMARK_MAIN();
