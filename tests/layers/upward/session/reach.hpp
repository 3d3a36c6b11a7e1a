#pragma once
#include <app/top.hpp>
