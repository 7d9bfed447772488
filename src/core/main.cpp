/*
 * Hands the whole run to run_notch, whose result becomes the exit status.
 */
#include "core/startup.h"

int main() { return run_notch(); }
