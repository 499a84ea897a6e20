// `pccam list`: the cameras there are.
#pragma once

namespace CLI {
class App;
}

struct ListOptions {
    bool json = false;
};

CLI::App* AddListCommand(CLI::App* program, ListOptions* options);
int RunList(const ListOptions& options);
