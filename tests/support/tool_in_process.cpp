/*
 * Runs the console tool as an object within the calling process, turning the arguments into a
 * C-style argv and gathering its messages in the result.
 */
#include "tool_in_process.h"

#include "KQ_fatImageConsole.h"

namespace fixture {

InProcessRun run_tool_in_process(const std::vector<std::string> &arguments, const std::function<void()> &before_run)
{
    std::vector<std::string> words{"fatimage"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers reach into the strings of words, so words must be complete before this and not
    // change afterwards.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());

    InProcessRun result;
    KQ_fatImageConsole tool(argc, argv.data());
    QObject::connect(&tool, &KQ_Console::sendOutputMessage, [&result](QString text) { result.output += text; });
    if (before_run)
        before_run();
    result.exit = tool.run();
    return result;
}

}  // namespace fixture
