// The console frame. A QCoreApplication can exist only once per process, so
// each case runs this test program again as a child that plays one scenario
// (chosen by an environment variable) and checks its output and exit status.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QRegularExpression>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "KQ_ARGSPARSE.h"
#include "KQ_Console.h"
#include "oracles.h"
#include "platform.h"

namespace {

// Its presence alone makes this program a child: main() then plays the named scenario and never
// reaches GoogleTest.
const char kScenarioVariable[] = "KQ_FRAMEWORK_SCENARIO";
// Filled in by main() before the tests run; runChild() starts this path again.
std::string g_selfPath;

// ---- Child side: small tools built on the frame -------------------------

// Overrides nothing: the frame's own run() decides the exit status.
class BareTool : public KQ_Console
{
public:
    using KQ_Console::KQ_Console;
};

// Its three kinds of text must reach standard output joined exactly as sent: only
// sendOutputLineMessage adds a line end. The negative result checks how run()'s value becomes the
// exit status.
class OutputTool : public KQ_Console
{
public:
    using KQ_Console::KQ_Console;
    void beforeRun() override { emit sendOutputMessage("before:"); }
    int run() override
    {
        emit sendOutputMessage("abc");  // no line end: the next text continues the line
        emit sendOutputMessage("def\n");
        sendOutputLineMessage("ghi");
        return -7;
    }
};

class BannerTool : public KQ_Console
{
public:
    using KQ_Console::KQ_Console;
    // Prints three banners of 7, 8 and 7 lines, which the parent takes apart by position. Omitted
    // build stamps are filled in where the call is compiled, so the first banner carries this
    // file's build time.
    int run() override
    {
        showVersionInfo("Product", "(c) Maker");
        showVersionInfo("Product", "(c) Maker", "What it does", "Feb 22 2023", "11:55:50");
        // The defaults must also be reachable through the meta-object.
        const bool bInvoked = QMetaObject::invokeMethod(this, "showVersionInfo", Q_ARG(QString, "Meta"),
                                                        Q_ARG(QString, "(c) Meta"));
        return bInvoked ? 0 : 1;
    }
};

// Prints how many translators the frame installed and two parser messages,
// one that the catalogue translates and one that it does not.
class LocaleTool : public KQ_Console
{
public:
    using KQ_Console::KQ_Console;
    int run() override
    {
        sendOutputLineMessage(QString::number(qvTranslators.size()));
        // Both options are faulty on purpose: --output is followed by another option instead of a
        // value, and --n has a value that is not a number.
        KQ_ARGSPARSE parser({"prog", "--output", "--n", "x"});
        QString qsOutput;
        parser.getArgString("--output", &qsOutput, "");
        // The text is read before the next getter runs, because the second failure puts its own
        // message in the same place.
        sendOutputLineMessage(parser.errorText());
        uint32_t u32Number = 0;
        parser.getArgUint32("--n", &u32Number, 0, 0, false);
        sendOutputLineMessage(parser.errorText());
        return 0;
    }
};

// Someone other than the frame creates the directory at the temporary path.
class ForeignTempDirTool : public KQ_Console
{
public:
    using KQ_Console::KQ_Console;
    // createTempDir() must report success although the directory already exists. The path is
    // printed so that the parent can look for it after this process has ended.
    int run() override
    {
        QDir().mkpath(qsTempDirPath);
        sendOutputLineMessage(qsTempDirPath);
        return createTempDir() ? 0 : 1;
    }
};

class OwnTempDirTool : public KQ_Console
{
public:
    using KQ_Console::KQ_Console;
    int run() override
    {
        sendOutputLineMessage(qsTempDirPath);
        if (!createTempDir())
            return 1;
        // Leaves a file behind, so the frame has to remove a directory that is not empty. Status 1
        // means that the directory could not be made, 2 that the file could not be written.
        QFile scratch(qsTempDirPath + "scratch.bin");
        return scratch.open(QIODevice::WriteOnly) && scratch.write("x", 1) == 1 ? 0 : 2;
    }
};

// Ends the loop from another thread instead of with run()'s result.
class ExitSignalTool : public KQ_Console
{
public:
    using KQ_Console::KQ_Console;
    // Replaces the step that would call run(), so 42 can only come from the signal. Joining waits
    // for the emit, not for the loop to end, and keeps this object alive while the thread uses it.
    void runAndExit() override
    {
        std::thread other([this] { emit exitWithCode(42); });
        other.join();
    }
};

int runScenario(const std::string &scenario, int &argc, char **argv)
{
    // Holds factories instead of finished tools, so that only the chosen one is constructed. An
    // unknown name ends with 99, a status that no case expects.
    const std::map<std::string, std::function<KQ_Console *(int &, char **)>> tools{
        {"bare", [](int &c, char **v) { return new BareTool(c, v); }},
        {"output", [](int &c, char **v) { return new OutputTool(c, v); }},
        {"banner", [](int &c, char **v) { return new BannerTool(c, v); }},
        {"locale", [](int &c, char **v) { return new LocaleTool(c, v); }},
        {"foreign-tempdir", [](int &c, char **v) { return new ForeignTempDirTool(c, v); }},
        {"own-tempdir", [](int &c, char **v) { return new OwnTempDirTool(c, v); }},
        {"exit-signal", [](int &c, char **v) { return new ExitSignalTool(c, v); }},
    };
    const auto it = tools.find(scenario);
    if (it == tools.end())
        return 99;
    std::unique_ptr<KQ_Console> tool(it->second(argc, argv));
    // Not connected yet: this text must never appear.
    emit tool->sendOutputMessage("lost before the loop\n");
    return tool->exec();
}

// ---- Parent side --------------------------------------------------------

struct ChildRun
{
    int status;
    std::string output;  // standard output only
};

// Starts this same program with no arguments; the scenario and locale travel through the
// environment alone.
ChildRun runChild(const std::string &scenario, const std::string &lang = "C.UTF-8")
{
    platform::RunOptions options;
    // LC_ALL, LC_MESSAGES and LANGUAGE take precedence over LANG, so they are listed without a
    // value to keep the tester's own locale from deciding the language.
    options.environment = {"LC_ALL", "LC_MESSAGES", "LC_NUMERIC", "LANGUAGE", "LANG=" + lang,
                           std::string(kScenarioVariable) + "=" + scenario};
    options.with_errors = false;
    const platform::ProgramRun run = platform::run_program(g_selfPath, {}, options);
    return ChildRun{run.status, run.output};
}

struct ChildCase
{
    const char *title;
    const char *scenario;
    const char *lang;
    int status;
    const char *output;
};

// GoogleTest finds this by its name and uses it to show a parameter. Without it a failure would
// print the raw bytes of the struct.
void PrintTo(const ChildCase &c, std::ostream *os)
{
    *os << c.title;
}

class FrameRun : public ::testing::TestWithParam<ChildCase>
{
};

TEST_P(FrameRun, ExitStatusAndOutput)
{
    const ChildCase &c = GetParam();
    if (std::string(c.lang) != "C.UTF-8")
        POSIX_ONLY("sets the locale with LANG, which Windows does not read");
    const ChildRun run = runChild(c.scenario, c.lang);
    // POSIX passes on only the low eight bits of an exit status, so -7 arrives as 249 and -30 as
    // 226. The expected value is converted in the same way before comparing.
    EXPECT_EQ(run.status, platform::exit_status(c.status));
    EXPECT_EQ(run.output, platform::console_text(c.output));
}

// The exact outputs also show that the text sent before the loop is absent. Both Chinese locales
// expect the same catalogue text, with the second message left in English; the other two locales
// install no translator.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameRun,
    ::testing::Values(
        ChildCase{"run_not_overridden", "bare", "C.UTF-8", -30, ""},
        ChildCase{"texts_unchanged_in_order", "output", "C.UTF-8", -7, "before:abcdef\nghi\n"},
        ChildCase{"exit_signal_from_other_thread", "exit-signal", "C.UTF-8", 42, ""},
        ChildCase{"simplified_chinese", "locale", "zh_CN.UTF-8", 0,
                  "1\n错误：--output 缺少参数\nERROR: Invalid param to --n\n"},
        ChildCase{"traditional_chinese", "locale", "zh_TW.UTF-8", 0,
                  "1\n错误：--output 缺少参数\nERROR: Invalid param to --n\n"},
        ChildCase{"english", "locale", "en_US.UTF-8", 0,
                  "0\nERROR: --output need more params\nERROR: Invalid param to --n\n"},
        ChildCase{"german", "locale", "de_DE.UTF-8", 0,
                  "0\nERROR: --output need more params\nERROR: Invalid param to --n\n"}),
    [](const ::testing::TestParamInfo<ChildCase> &info) { return std::string(info.param.title); });

// Skipping empty parts drops the one after the final line end, but it would also hide blank lines
// in the output.
QStringList lines(const std::string &output)
{
    return QString::fromStdString(platform::from_console(output)).split('\n', Qt::SkipEmptyParts);
}

TEST(Frame, BannerHasSevenLinesOrEightWithDescription)
{
    const ChildRun run = runChild("banner");
    ASSERT_EQ(run.status, 0) << run.output;
    const QString qsRule(78, '*');
    // Parent and child are the same program file, so this stamp equals the one compiled into the
    // first banner call.
    const QString qsBuiltNow("*    Built on " __DATE__ " - " __TIME__);
    QStringList qslLines = lines(run.output);
    // The default build stamp of the meta-object call comes from another
    // translation unit; only its form is fixed.
    ASSERT_EQ(qslLines.size(), 7 + 8 + 7);
    // Two banners of 7 and 8 lines come first, so the third starts at index 15 and its stamp is at
    // 18. The pattern allows a blank before a one-digit day, as __DATE__ writes it. The line is
    // then overwritten with a fixed word so that the whole list can be compared at once.
    EXPECT_TRUE(QRegularExpression("^\\*    Built on [A-Z][a-z]{2} [ 0-9]\\d \\d{4} - \\d\\d:\\d\\d:\\d\\d$")
                    .match(qslLines[15 + 3])
                    .hasMatch())
        << qslLines[18].toStdString();
    qslLines[18] = "stamp";
    EXPECT_EQ(qslLines, (QStringList{qsRule, "*", "*    Product", qsBuiltNow, "*    (c) Maker", "*", qsRule,
                                     qsRule, "*", "*    Product", "*    What it does", "*    Built on Feb 22 2023 - 11:55:50",
                                     "*    (c) Maker", "*", qsRule,
                                     qsRule, "*", "*    Meta", "stamp", "*    (c) Meta", "*", qsRule}));
}

TEST(Frame, TempDirIsRemovedOnlyWhenTheFrameCreatedIt)
{
    const ChildRun foreign = runChild("foreign-tempdir");
    ASSERT_EQ(foreign.status, 0) << foreign.output;
    const QString qsForeign = lines(foreign.output).value(0);
    // Must stay an ASSERT placed before the removal below: if the child printed something else, or
    // nothing, no directory outside the temporary path may be deleted.
    ASSERT_TRUE(qsForeign.startsWith(QDir::tempPath() + "/")) << foreign.output;
    EXPECT_TRUE(QFileInfo(qsForeign).isDir());
    // The frame rightly left this directory alone, so the test clears it away itself.
    QDir(qsForeign).removeRecursively();

    const ChildRun own = runChild("own-tempdir");
    ASSERT_EQ(own.status, 0) << own.output;
    const QString qsOwn = lines(own.output).value(0);
    ASSERT_TRUE(qsOwn.startsWith(QDir::tempPath() + "/")) << own.output;
    EXPECT_FALSE(QFileInfo::exists(qsOwn));
}

}  // namespace

int main(int argc, char **argv)
{
    // Comes before InitGoogleTest so that a child hands its arguments to the tool unchanged and
    // prints nothing but the scenario's own output.
    if (const char *scenario = std::getenv(kScenarioVariable))
        return runScenario(scenario, argc, argv);
    // Made absolute at the start, so that children can still be launched if a test changes the
    // working directory.
    g_selfPath = std::filesystem::absolute(argv[0]).u8string();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
