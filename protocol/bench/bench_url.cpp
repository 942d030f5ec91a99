// URL parsing throughput over the Web Platform Tests inputs (read at run time), and over one
// request URL of the size cmdgate receives.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "testdata.h"
#include "url/url.h"

namespace {

/// The inputs of urltestdata.json; `without_base_only` keeps the cases parsed without a base.
std::vector<std::string> wpt_inputs(bool without_base_only) {
    std::vector<std::string> inputs;
    for (const auto& c : vok::test::read_testdata_json("wpt/urltestdata.json")) {
        if (!c.is_object()) continue;
        if (without_base_only && !(c.contains("base") && c.at("base").is_null())) continue;
        inputs.push_back(c.at("input").get<std::string>());
    }
    return inputs;
}

void parse_all(benchmark::State& state, const std::vector<std::string>& inputs) {
    if (inputs.empty()) {
        state.SkipWithError("no inputs in wpt/urltestdata.json");
        return;
    }
    std::size_t bytes = 0;
    for (const auto& input : inputs) bytes += input.size();
    for (auto _ : state) {
        for (const auto& input : inputs) {
            auto parsed = vok::url::parse_url(input);
            benchmark::DoNotOptimize(parsed);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * inputs.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ParseWptInputsWithoutBase(benchmark::State& state) {
    static const auto INPUTS = wpt_inputs(true);
    parse_all(state, INPUTS);
}
BENCHMARK(BM_ParseWptInputsWithoutBase);

// Cases meant for a base URL mostly fail early here; they still show the cost of refusing.
void BM_ParseAllWptInputs(benchmark::State& state) {
    static const auto INPUTS = wpt_inputs(false);
    parse_all(state, INPUTS);
}
BENCHMARK(BM_ParseAllWptInputs);

void BM_ParseRequestUrl(benchmark::State& state) {
    const std::vector<std::string> request = {
        "vok://x/" + std::string(86, 'A') + "?cmd=" + std::string(171, 'B') + "&v=1",
    };
    parse_all(state, request);
}
BENCHMARK(BM_ParseRequestUrl);

}  // namespace

BENCHMARK_MAIN();
