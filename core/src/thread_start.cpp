#include "thread_start.h"

#include <pthread.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace tamsel {
namespace {

std::mutex refusal_mutex;
std::function<bool(std::string_view)> refusal;

bool refused(std::string_view name) {
    const std::lock_guard lock(refusal_mutex);
    return refusal && refusal(name);
}

}  // namespace

void set_thread_start_refusal(std::function<bool(std::string_view name)> refuse) {
    const std::lock_guard lock(refusal_mutex);
    refusal = std::move(refuse);
}

Result<void> start_detached_thread(std::string_view name, std::function<void()> work) {
    try {
        if (refused(name)) throw std::system_error(EAGAIN, std::generic_category());
        std::thread thread([thread_name = std::string(name.substr(0, 15)), work = std::move(work)] {
            ::pthread_setname_np(::pthread_self(), thread_name.c_str());
            work();
        });
        thread.detach();
        return {};
    } catch (const std::system_error& error) {
        std::string reason = error.code().message();
        if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
        return fail(std::move(reason));
    } catch (const std::bad_alloc&) {
        return fail("not enough memory");
    }
}

}  // namespace tamsel
