// Start-up time: from starting the process to its window being mapped, and to
// its first frame being on the screen, for Vantrel and for a minimal Qt window
// (bench/startup_reference.cpp). Runs under an X server (xvfb-run) and watches
// it from outside the programs, with plain libxcb:
//
//   mapped       the X server reports the top-level window mapped (MapNotify on
//                the root window);
//   first frame  a pixel near the window's top left corner has turned the
//                window's colour. Qt creates its windows without a background,
//                so until Qt puts its first painted frame there the pixel shows
//                whatever lay below (the root window's pattern); Qt puts a whole
//                frame with one request, so that pixel marks the whole frame.
//
// The two programs are started in turn (ABAB...), each run in a fresh process,
// after a few warm-up runs that fill the file and font caches; the figures are
// medians.
//
//   bench_startup <runs> <program> <reference> [window colour, hex RRGGBB]
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Run {
    double mapped = 0;
    double firstFrame = 0;
};

class Watcher {
public:
    Watcher()
    {
        int screenNumber = 0;
        c_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(c_)) {
            std::fprintf(stderr, "cannot connect to the X server (run under xvfb-run)\n");
            std::exit(2);
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < screenNumber; ++i)
            xcb_screen_next(&it);
        root_ = it.data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c_);
    }
    ~Watcher() { xcb_disconnect(c_); }

    // Starts `program` and times it; kills it once its first frame is shown.
    Run time(const char* program, uint32_t colour)
    {
        Run run;
        const Clock::time_point start = Clock::now();
        const pid_t child = fork();
        if (child < 0) {
            std::perror("fork");
            std::exit(2);
        }
        if (child == 0) {
            execl(program, program, static_cast<char*>(nullptr));
            std::perror(program);
            _exit(127);
        }
        xcb_window_t window = XCB_NONE;
        while (window == XCB_NONE) {
            xcb_generic_event_t* event = next(child);
            if ((event->response_type & 0x7F) == XCB_MAP_NOTIFY) {
                const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                if (map->event == root_ && !map->override_redirect) {
                    window = map->window;
                    run.mapped = Ms(Clock::now() - start);
                }
            }
            std::free(event);
        }
        for (;;) {
            const auto reply = xcb_get_image_reply(
                c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 1, 1, 1, 1, ~0u), nullptr);
            bool shown = false;
            if (reply && xcb_get_image_data_length(reply) >= 4) {
                uint32_t pixel = 0;
                std::memcpy(&pixel, xcb_get_image_data(reply), 4);
                shown = (pixel & 0xFFFFFF) == colour;
            }
            std::free(reply);
            if (shown)
                break;
            if (Ms(Clock::now() - start) > 30000) {
                std::fprintf(stderr, "%s: no frame of colour %06x within 30 s\n", program, colour);
                std::exit(2);
            }
            usleep(250);
        }
        run.firstFrame = Ms(Clock::now() - start);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        // Wait until the server has dropped the window, so runs do not overlap.
        for (bool gone = false; !gone;) {
            xcb_generic_event_t* event = next(-1);
            if ((event->response_type & 0x7F) == XCB_DESTROY_NOTIFY)
                gone = reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window;
            std::free(event);
        }
        return run;
    }

private:
    // The next event; gives up if `child` (when not -1) ends first.
    xcb_generic_event_t* next(pid_t child)
    {
        for (;;) {
            if (xcb_generic_event_t* event = xcb_poll_for_event(c_))
                return event;
            if (xcb_connection_has_error(c_)) {
                std::fprintf(stderr, "lost the X server\n");
                std::exit(2);
            }
            if (child > 0 && waitpid(child, nullptr, WNOHANG) == child) {
                std::fprintf(stderr, "the program ended before mapping a window\n");
                std::exit(2);
            }
            pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
            poll(&fd, 1, 100);
        }
    }

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <runs> <program> <reference> [window colour RRGGBB]\n", argv[0]);
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    const char* programs[2] = {argv[2], argv[3]};
    const uint32_t colour = argc > 4 ? uint32_t(std::strtoul(argv[4], nullptr, 16)) : 0xEFEFEF;
    constexpr int kWarmUp = 3;

    Watcher watcher;
    std::vector<double> mapped[2], frame[2];
    for (int i = 0; i < kWarmUp + runs; ++i) {
        for (int k = 0; k < 2; ++k) {
            const int p = (i + k) % 2;  // alternate which program goes first
            const Run run = watcher.time(programs[p], colour);
            if (i < kWarmUp)
                continue;
            mapped[p].push_back(run.mapped);
            frame[p].push_back(run.firstFrame);
        }
    }
    std::printf("%d runs each, medians (min-max)\n", runs);
    std::printf("%-40s %22s %22s\n", "program", "mapped ms", "first frame ms");
    for (int p = 0; p < 2; ++p) {
        const auto [mapMin, mapMax] = std::minmax_element(mapped[p].begin(), mapped[p].end());
        const auto [frameMin, frameMax] = std::minmax_element(frame[p].begin(), frame[p].end());
        std::printf("%-40s %8.1f (%5.1f-%5.1f) %8.1f (%5.1f-%5.1f)\n", programs[p], Median(mapped[p]), *mapMin,
                    *mapMax, Median(frame[p]), *frameMin, *frameMax);
    }
    std::printf("ratio program / reference: mapped %.2f, first frame %.2f\n", Median(mapped[0]) / Median(mapped[1]),
                Median(frame[0]) / Median(frame[1]));
    return 0;
}
