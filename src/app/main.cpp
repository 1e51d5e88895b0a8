/*
 * Runs the server process; `main` returns only when the start fails.
 */
#include "app/app_factory.h"

int main() { return tavrin::app::run_main(); }
