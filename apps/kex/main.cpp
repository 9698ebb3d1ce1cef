#include <unistd.h>

#include <iostream>

#include "kexcli.h"

int main(int argc, char** argv)
{
    return kexcli::Run(argc, argv, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
}
