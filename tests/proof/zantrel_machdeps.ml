(* Machine models for the two record layouts Frama-C has none for, loaded
   with -load-module. Both are 32-bit (ILP32, 4-byte pointers) like
   Frama-C's x86_32, but align doubles and 64-bit integers to 8 bytes, as
   the Windows i386 and 32-bit SPARC ABIs do inside records: a record's
   payload is then at 8 and records are 32 bytes. SPARC is big-endian and
   its plain char is signed. The preprocessor is the target's own compiler
   (tests/proof/prove.sh), so its predefined macros are the build's. *)
let ilp32_align8 =
  { Machdeps.x86_32 with
    Cil_types.alignof_double = 8;
    alignof_longlong = 8;
    cpp_arch_flags = [];
    compiler = "gcc" }

let () =
  File.new_machdep "zantrel_win32" { ilp32_align8 with Cil_types.little_endian = true };
  File.new_machdep "zantrel_sparc32"
    { ilp32_align8 with Cil_types.little_endian = false; char_is_unsigned = false }
