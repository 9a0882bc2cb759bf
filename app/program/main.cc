// The program `vantorix`. It takes no arguments of its own.
#include "app/program/entry.h"

int main() { return wWinMain(); }
