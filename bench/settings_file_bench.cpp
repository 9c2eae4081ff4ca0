// Reading a settings file of the largest size the daemon takes (1 MiB), of the shapes a file
// written by hand or by a script may have: one list of some 40,000 servers, a key given on every
// line, unknown keys, lines not understood. Not part of the test suite; the whole start with such
// a file, from the daemon's start to its configuration in force, is bench/settings_start_bench.
//
// usage: settings_file_bench [Google Benchmark options]

#include "settings_file.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include <functional>

namespace {

constexpr int SIZE = int(orb::SettingsFile::MAX_SIZE);

// Lines from `line` (given its number) up to the size bound.
QByteArray fileOf(const std::function<QByteArray(int)>& line)
{
    QByteArray text = "[General]\n";
    for (int i = 0;; ++i) {
        const QByteArray next = line(i) + '\n';
        if (text.size() + next.size() > SIZE)
            return text;
        text += next;
    }
}

QByteArray serverList()
{
    QByteArray line = "servers=";
    for (int i = 0; line.size() < SIZE - 64; ++i)
        line += "host" + QByteArray::number(i) + ".example.net ";
    return "[General]\n" + line + '\n';
}

void readFile(benchmark::State& state, const QByteArray& text)
{
    QTemporaryDir folder;
    const QString path = folder.filePath("ORB.conf");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
        state.SkipWithError("cannot write the file");
        return;
    }
    file.close();
    for (auto _ : state) {
        const orb::SettingsFile read(path);
        benchmark::DoNotOptimize(read.values().size());
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_ServerList(benchmark::State& state)
{
    readFile(state, serverList());
}
BENCHMARK(BM_ServerList)->Unit(benchmark::kMillisecond);

void BM_OneKeyOnEveryLine(benchmark::State& state)
{
    readFile(state, fileOf([](int) { return QByteArray("offset_limit=5000"); }));
}
BENCHMARK(BM_OneKeyOnEveryLine)->Unit(benchmark::kMillisecond);

void BM_UnknownKeys(benchmark::State& state)
{
    readFile(state, fileOf([](int i) { return "key" + QByteArray::number(i) + "=\"a, b\" ; c"; }));
}
BENCHMARK(BM_UnknownKeys)->Unit(benchmark::kMillisecond);

void BM_LinesNotUnderstood(benchmark::State& state)
{
    readFile(state, fileOf([](int i) { return "note" + QByteArray::number(i) + "=C:\\dir\\"; }));
}
BENCHMARK(BM_LinesNotUnderstood)->Unit(benchmark::kMillisecond);

// Every line a section header that cannot be read, each starting a section of its own.
void BM_UnreadableSectionHeaders(benchmark::State& state)
{
    readFile(state, fileOf([](int i) { return "[section" + QByteArray::number(i); }));
}
BENCHMARK(BM_UnreadableSectionHeaders)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
