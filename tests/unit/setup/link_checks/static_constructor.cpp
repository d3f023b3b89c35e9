// A global with a dynamic initialiser: nothing would run it before the entry.
int initial_value();
extern "C" void setup_start() {}
int needs_a_constructor = initial_value();
int initial_value() { return 42; }
