#pragma once
#include "session/road.hpp"
