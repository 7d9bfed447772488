/*
 * Hands everything to run_notch; its result becomes the exit status.
 */
#include "app/startup.h"

int main() { return run_notch(); }
