// Precompiled header of the core: the heavy third-party headers that most units include.
#pragma once
#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <tl/expected.hpp>
