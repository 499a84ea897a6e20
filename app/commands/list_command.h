// `pccam list`: the cameras there are.
#pragma once

namespace CLI {
class App;
}

#include <string>

struct ListOptions {
    bool json = false;
    std::string device;  // replay:FILE: the devices a capture holds
};

CLI::App* AddListCommand(CLI::App* program, ListOptions* options);
int RunList(const ListOptions& options);
