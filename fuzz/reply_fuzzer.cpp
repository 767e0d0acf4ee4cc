/*
 * Hands each fuzzer input to the reply checks with their default type choice.
 */
#include "ReplyFuzzCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunReplyFuzzCase(data, size);
    return 0;
}
