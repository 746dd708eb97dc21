/*
 * Passes the command line on to run_app and does nothing else.
 */
#include "app/run.hpp"

int main(int argc, char** argv) {
  varnica::app::run_app(argc, argv);
}
