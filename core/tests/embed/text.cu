// A text to embed: a comment in UTF-8 (café, 2 → ∞), a header included
// twice and one that header includes.
#include "embed/outer.hpp"
#include "embed/outer.hpp"
int after = 1;  // "quoted"; semicolons [and brackets] stay
