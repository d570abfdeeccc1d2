/*
 * Runs the program and turns its count into an exit status, capped at 255.
 */
#include "tarv.h"

int main(int argc, char** argv) {
    return exit_status_of(run_tarv(argc, argv));
}
