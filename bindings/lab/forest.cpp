// The forest as the companion sees it.
#include "call.hpp"
#include "functions.hpp"

namespace tovrik::lab {

PyMethodDef FOREST_FUNCTIONS[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovrik::lab
