#include "command_line.hpp"

#include "console.hpp"

int run_main(int, char**) {
    print_failure("not built yet");
    return 1;
}
