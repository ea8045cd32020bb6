# Tells the sources whether this target's compiler emits __builtin_thread_pointer,
# by compiling and linking a use of it: GCC 12 declares it for every target but
# fails it on powerpc64le, so only a real compile can say.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("int main() { return __builtin_thread_pointer() == nullptr; }" KIV_IPC_HAS_THREAD_POINTER)
# Every target gets the same answer, so the tests' inline copies of the lock agree with the library's.
if(KIV_IPC_HAS_THREAD_POINTER)
  add_compile_definitions(KIV_IPC_THREAD_POINTER=1)
else()
  add_compile_definitions(KIV_IPC_THREAD_POINTER=0)
endif()
