// The image tool run in the test's own process, so that a test can arm the
// disk layer's faults around it and read its counters afterwards.
#ifndef TOOL_IN_PROCESS_H
#define TOOL_IN_PROCESS_H

#include <QString>
#include <functional>
#include <string>
#include <vector>

namespace fixture {

struct InProcessRun {
    int exit = 0;
    QString output;  // every line the tool sent
};

// Runs "fatimage" with the arguments; before_run (when given) runs once the
// tool is made and before it starts.
InProcessRun run_tool_in_process(const std::vector<std::string> &arguments,
                                 const std::function<void()> &before_run = nullptr);

}  // namespace fixture

#endif
