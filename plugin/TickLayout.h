// The sections of the host's every-tick path in vorbel.so. plugin/tick-layout.ld gives them
// two adjacent pages of their own: the flag's data, then the code of ProcessTick's test and
// return. Elsewhere (the tests, the vorbel program) they fall into the usual .text and .data.
#pragma once

#define VORBEL_TICK_CODE __attribute__((section(".text.vorbel_tick")))
#define VORBEL_TICK_DATA __attribute__((section(".data.vorbel_tick")))
