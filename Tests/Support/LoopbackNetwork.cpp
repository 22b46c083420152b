/*
 * Decides whether this process is confined to loopback and whether multicast works there,
 * answering with a reason or an empty text. The cheap checks come first: an environment variable
 * carrying a ready reason, then a search for an active interface other than loopback. Only when
 * both pass does it send a real datagram to a multicast group from one socket and wait for it on
 * another.
 */
#include "LoopbackNetwork.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mornaly::test
{

juce::String whyLinkMustStayOff()
{
    if (const auto* reason = std::getenv ("MORNALY_NO_LOOPBACK_NAMESPACE"))
        return juce::String ("not inside a loopback-only network namespace: ") + reason;

    ifaddrs* interfaces = nullptr;

    if (getifaddrs (&interfaces) != 0)
        return "cannot list the network interfaces";

    juce::String outside;

    // With several such interfaces, the last one in the list is named.
    for (auto* i = interfaces; i != nullptr; i = i->ifa_next)
        if ((i->ifa_flags & IFF_UP) != 0 && (i->ifa_flags & IFF_LOOPBACK) == 0)
            outside = i->ifa_name;

    freeifaddrs (interfaces);

    if (outside.isNotEmpty())
        return "interface " + outside + " is up here, so Link could reach other machines; run this test through "
               "Tests/Support/loopback-only";

    // Link finds its peers by multicast; see that it goes round the loopback interface at all.
    const auto receiver = socket (AF_INET, SOCK_DGRAM, 0);
    const auto sender = socket (AF_INET, SOCK_DGRAM, 0);
    juce::String failure;

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_ANY);
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide; getsockname then
    // writes the chosen port back into this address.
    address.sin_port = 0;
    socklen_t length = sizeof (address);

    ip_mreq membership {};
    membership.imr_multiaddr.s_addr = inet_addr ("224.76.78.75");
    membership.imr_interface.s_addr = htonl (INADDR_LOOPBACK);
    in_addr loopback {};
    loopback.s_addr = htonl (INADDR_LOOPBACK);

    // The order matters: the port is known only after bind, and evaluation stops at the first
    // failure, so errno belongs to that call.
    if (receiver < 0 || sender < 0
        || bind (receiver, (sockaddr*) &address, sizeof (address)) != 0
        || getsockname (receiver, (sockaddr*) &address, &length) != 0
        || setsockopt (receiver, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof (membership)) != 0
        || setsockopt (sender, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof (loopback)) != 0)
    {
        failure = "multicast is unavailable on the loopback interface: " + juce::String (std::strerror (errno));
    }
    else
    {
        // Only the host part changes to the group; the port stays the receiver's, which makes this
        // the probe's destination.
        address.sin_addr = membership.imr_multiaddr;
        const char probe[] = "mornaly";
        pollfd waiting { receiver, POLLIN, 0 };

        // poll gives 1 when the datagram has arrived and 0 after two seconds without it.
        if (sendto (sender, probe, sizeof (probe), 0, (sockaddr*) &address, sizeof (address)) < 0)
            failure = "multicast is unavailable on the loopback interface: " + juce::String (std::strerror (errno));
        else if (poll (&waiting, 1, 2000) != 1)
            failure = "multicast sent on the loopback interface never came back";
    }

    // Either socket may have failed to open, so each is closed only if it exists.
    if (receiver >= 0) close (receiver);
    if (sender >= 0) close (sender);
    return failure;
}

} // namespace mornaly::test
