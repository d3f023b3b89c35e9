// A global with a dynamic initialiser: nothing in the image would run it.
extern "C" int fixture_value();
static int initialised = fixture_value();
extern "C" int fixture_value() { return 7; }
extern "C" int fixture_entry() { return initialised; }
