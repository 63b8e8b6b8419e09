/*
 * Passes the command line to quendraMain and exits with its result.
 */
#include "driver/cli.h"

int main(int argc, char** argv) {
    return quendraMain(argc, argv);
}
