#include "words/words.h"

namespace words {

core::Fatal word(const core::Error& error) {
    using Kind = core::ErrorKind;
    switch (error.kind) {
        case Kind::system:
            return {core::system_error_text(error.path, error.reason), core::Fatal::Stream::err};
        case Kind::out_of_memory:
            return {core::out_of_memory_text(), core::Fatal::Stream::err};
    }
    return {"\nError: unknown failure\n", core::Fatal::Stream::err};
}

}  // namespace words
