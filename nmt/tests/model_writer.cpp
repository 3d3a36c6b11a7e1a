#include "model_writer.hpp"
