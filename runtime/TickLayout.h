// The sections of the host's every-tick path in vorbel.so. plugin/tick-layout.ld gives them
// two adjacent pages of their own: the data (the hand-off's flag, and what a script's send
// reads: the host's function table, the client's flag, the send queue, the test hook), then
// the code (ProcessTick's test and return, and the send natives' path). A script's call then
// finds its code and data where the host's last tick left them. Elsewhere (the tests, the
// vorbel program) they fall into the usual .text and .data.
#pragma once

#define VORBEL_TICK_CODE __attribute__((section(".text.vorbel_tick")))
#define VORBEL_TICK_DATA __attribute__((section(".data.vorbel_tick")))
// The few small values every send reads: first on the data page, together on its first line.
#define VORBEL_TICK_FLAGS __attribute__((section(".data.vorbel_tick.flags")))
