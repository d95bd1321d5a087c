// Saved inputs of the fuzz harnesses, replayed through the harnesses' own
// work: an input that once crashed or misbehaved stays fixed, and the seeds
// keep the ordinary paths of each harness running under the sanitizer build.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include "fuzz_args_run.h"
#include "fuzz_names_run.h"
#include "fuzz_volume_run.h"

namespace {

using Harness = void (*)(const uint8_t *, size_t);

struct ReplayCase {
    const char *name;   // directory under tests/data/fuzz
    Harness run;
};

class FuzzReplay : public ::testing::TestWithParam<ReplayCase>
{
};

TEST_P(FuzzReplay, EverySavedInputRunsThrough)
{
    const QDir dir(QStringLiteral(FATIMAGE_SOURCE_DIR "/tests/data/fuzz/") + QLatin1String(GetParam().name));
    const QStringList files = dir.entryList(QDir::Files, QDir::Name);
    // A moved or emptied directory would make this test pass on nothing.
    ASSERT_FALSE(files.isEmpty()) << dir.path().toStdString();
    for (const QString &name : files) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const QByteArray bytes = file.readAll();
        SCOPED_TRACE(name.toStdString());
        GetParam().run(reinterpret_cast<const uint8_t *>(bytes.constData()), static_cast<size_t>(bytes.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Harness, FuzzReplay,
                         ::testing::Values(ReplayCase{"volume", fuzzvolume::run}, ReplayCase{"names", fuzznames::run},
                                           ReplayCase{"args", fuzzargs::run}),
                         [](const ::testing::TestParamInfo<ReplayCase> &info) { return std::string(info.param.name); });

}  // namespace
