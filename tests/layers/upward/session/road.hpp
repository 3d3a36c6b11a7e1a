#pragma once
#include "translate/jobs.hpp"
