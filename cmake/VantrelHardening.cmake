# Hardening of every binary the build makes: stack canaries in functions that
# keep arrays or take addresses of locals, glibc's checked variants of the
# string and memory calls, and a relocation table bound at start and then
# made read-only (no lazily bound entries left writable for an attacker).
add_compile_options(-fstack-protector-strong)
add_link_options(LINKER:-z,relro,-z,now)

# _FORTIFY_SOURCE works only with the optimiser on (glibc warns, and with
# warnings as errors fails, at -O0). Sanitizer builds go without it: the
# sanitizers check those calls themselves, more closely.
if(NOT VANTREL_SANITIZE)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" vantrel_build_type)
  set(vantrel_optimisation "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${vantrel_build_type}}")
  if(vantrel_optimisation MATCHES "(^| )-O([1-3sgz]|fast)( |$)")
    # Undefined first: a compiler that defines its own level would warn about the redefinition.
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
endif()
