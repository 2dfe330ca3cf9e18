/* Where the host's every-tick path lies in vorbel.so (added to the linker's own layout).
   With nothing pending, ProcessTick runs its few instructions and the program counter's thunk
   (i386) and reads the hand-off flag, after every sleep of the host, when their address
   translations have gone cold; a script's send native runs its path here too, and reads what
   it needs from the flag's page. On two adjacent pages the second translation finds the
   page-table entries that the first has just brought in; a page hundreds of KiB away needs a
   walk of its own. The flag's page is writable and not executable, the code's the reverse. */
SECTIONS
{
  . = ALIGN(CONSTANT (MAXPAGESIZE));
  .tick.data : { *(.data.vorbel_tick.flags) *(.data.vorbel_tick) }
  . = ALIGN(CONSTANT (MAXPAGESIZE));
  .tick.text : { *(.text.vorbel_tick) *(.text.__x86.get_pc_thunk.*) }
}
INSERT BEFORE .init;
