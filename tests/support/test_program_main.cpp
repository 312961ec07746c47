/*
 * Passes the command line to the registered tests and returns their status.
 */
#include "tests/support/test_main.h"

int main(int argc, char** argv)
{
    return testsupport::runRegisteredTest(argc, argv);
}
