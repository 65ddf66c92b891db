// Whether the calling thread joined a COM apartment on the simulated machine
// (com_sim.cpp), for the calls that need COM (CoCreateInstance).
#pragma once

namespace platform::sim {

bool thread_in_com_apartment();

}  // namespace platform::sim
