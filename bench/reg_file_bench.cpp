// Cost of a .reg import as a binary value grows: the value as the export
// writes it (a hex list continued over many lines) beside the same value on
// one line. The two grow alike; a continued list that cost more per line as
// it grew would show here first.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/reg_file.h"
#include "platform/win32.h"
#include "support/device_root.h"

namespace {


// The export's own text for a binary value of `size` bytes.
std::string ExportedText(size_t size) {
    if (nbk_test::PrivateDeviceRoot().empty() && !nbk_test::UsePrivateDeviceRoot("reg-file-bench")) abort();
    std::vector<BYTE> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = (BYTE)(i * 131 + 7);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\RegFileBench", 0, nullptr, 0, 0, nullptr, &key, nullptr) != 0 ||
        RegSetValueExW(key, u"Binary", 0, REG_BINARY, data.data(), (DWORD)size) != 0) {
        abort();
    }
    RegCloseKey(key);
    std::string path = nbk_test::PrivateDeviceRoot() + "/bench.reg";
    if (NbkRegExportFile(path.c_str(), HKEY_LOCAL_MACHINE, u"Software\\RegFileBench") != 0) abort();
    std::string text;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) abort();
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) text.append(chunk, n);
    std::fclose(file);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\RegFileBench");
    return text;
}

// The same value with every continuation joined into one line.
std::string OneLine(const std::string& exported) {
    std::string joined;
    joined.reserve(exported.size());
    for (size_t i = 0; i < exported.size(); ++i) {
        if (exported[i] == '\\' && i + 1 < exported.size() && exported[i + 1] == '\n') {
            i += 1;
            while (i + 1 < exported.size() && exported[i + 1] == ' ') ++i;
            continue;
        }
        joined.push_back(exported[i]);
    }
    return joined;
}

void Import(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        DWORD line = 0;
        if (NbkRegImportBuffer((const BYTE*)text.data(), (DWORD)text.size(), &line) != 0) abort();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_ImportBinaryAsExported(benchmark::State& state) { Import(state, ExportedText((size_t)state.range(0))); }

void BM_ImportBinaryOnOneLine(benchmark::State& state) {
    Import(state, OneLine(ExportedText((size_t)state.range(0))));
}

BENCHMARK(BM_ImportBinaryAsExported)->RangeMultiplier(8)->Range(256 << 10, 16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportBinaryOnOneLine)->RangeMultiplier(8)->Range(256 << 10, 16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
