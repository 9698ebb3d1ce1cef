#include <unistd.h>

#include <iostream>

#include "kexcli.h"
#include "platform/kextempguard.h"

int main(int argc, char** argv)
{
    // An interrupted convert leaves no temporary beside its target; what a killed run left is
    // removed once that run is gone.
    kexplat::RemoveTemporariesOnSignals();
    kexplat::RemoveLeftoverTemporaries();
    return kexcli::Run(argc, argv, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
}
