// Real servers for the SMTP, RADIUS and NTP tests, each started from a generated
// configuration on a free loopback port and ended by its pid:
//   SmtpPeer     tests/peers/smtp_peer.py: aiosmtpd, or a scripted server (see the script)
//   FreeRadius   freeradius -X: client 127.0.0.1 with kRadiusSecret, users alice
//                ("wonderland") and bob (a 17-byte password, "0123456789abcdefg")
//   Chrony       chronyd -x (never touches the system clock), with or without
//                `local stratum 8`
#pragma once

#include <string>

#include "support/daemon_peer.h"
#include "support/test_support.h"

namespace jovtest {

inline constexpr char kRadiusSecret[] = "s3cret-radius";

class SmtpPeer {
public:
    // The script picks its own port, so none is passed on its command line; the peer counts as up
    // only when the process started and its log shows "PORT ". There is no retry.
    explicit SmtpPeer(const char* mode) {
        ok_ = peer_.Start({"/usr/bin/python3", std::string(JOV_PEER_DIR) + "/smtp_peer.py", mode}) &&
              peer_.WaitLog("PORT ");
    }
    bool Ok() const { return ok_; }
    uint16_t Port() const { return peer_.AnnouncedPort(); }
    std::string Error() const { return peer_.Error(); }
    std::string Log() const { return peer_.Log(); }

private:
    DaemonPeer peer_;
    bool ok_ = false;
};

class FreeRadius {
public:
    // The users file does not depend on the port, so it is written once; each of up to three
    // attempts takes a fresh free UDP port, rewrites radiusd.conf and starts freeradius again.
    // This covers a port that another process took between the check and the bind.
    bool Start() {
        const std::string dir = dir_.Path().string();
        WriteFile(dir_.File("users"),
                  "alice Cleartext-Password := \"wonderland\"\n"
                  "bob Cleartext-Password := \"0123456789abcdefg\"\n");
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = FreeLoopbackPort(PeerProto::Udp);
            WriteFile(dir_.File("radiusd.conf"), Config(dir, port_));
            // `-d dir` makes the temp folder the config folder and `-n radiusd` selects
            // radiusd.conf in it. Success waits for the log line rather than the socket.
            if (peer_.Start({"freeradius", "-X", "-d", dir, "-n", "radiusd"}) &&
                peer_.WaitLog("Ready to process requests"))
                return true;
        }
        return false;
    }
    uint16_t Port() const { return port_; }
    std::string Error() const { return peer_.Error(); }

private:
    // The log, run and db folders and the pid file all point into dir. Authorize runs `files` and
    // then `pap`, which checks the Cleartext-Password from the users file. `reject_delay = 0`
    // makes a wrong password answer at once.
    static std::string Config(const std::string& dir, uint16_t port) {
        return "prefix = /usr\nexec_prefix = /usr\nsysconfdir = /etc\nlocalstatedir = /var\n"
               "sbindir = /usr/sbin\nlibdir = /usr/lib/freeradius\nname = radiusd\n"
               "logdir = " + dir + "\nraddbdir = " + dir + "\nradacctdir = " + dir +
               "\nconfdir = " + dir + "\nmodconfdir = " + dir + "\nrun_dir = " + dir +
               "\ndb_dir = " + dir + "\npidfile = " + dir + "/radiusd.pid\n"
               "max_request_time = 5\ncleanup_delay = 0\nhostname_lookups = no\n"
               "log {\n destination = stdout\n}\n"
               "security {\n allow_core_dumps = no\n reject_delay = 0\n status_server = no\n}\n"
               "proxy_requests = no\n"
               "client local {\n ipaddr = 127.0.0.1\n secret = " + std::string(kRadiusSecret) +
               "\n require_message_authenticator = no\n}\n"
               "modules {\n pap {\n }\n files {\n  filename = " + dir + "/users\n }\n}\n"
               "server default {\n listen {\n  type = auth\n  ipaddr = 127.0.0.1\n  port = " +
               std::to_string(port) +
               "\n }\n authorize {\n  files\n  pap\n }\n authenticate {\n  pap\n }\n}\n";
    }

    TempDir dir_;
    DaemonPeer peer_;
    // Holds the last port tried, even after Start() fails; it is 0 before Start().
    uint16_t port_ = 0;
};

class Chrony {
public:
    // `local` adds `local stratum 8` to the config; otherwise chronyd is given no time source at
    // all.
    bool Start(bool local) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = FreeLoopbackPort(PeerProto::Udp);
            const std::string conf = dir_.File("chrony.conf");
            WriteFile(conf, "port " + std::to_string(port_) +
                                "\nbindaddress 127.0.0.1\ncmdport 0\nallow 127.0.0.1\n"
                                "pidfile " + dir_.File("chronyd.pid") + "\n" +
                                (local ? "local stratum 8\n" : ""));
            // `-d` keeps chronyd in the foreground and logging. Readiness is the UDP port being
            // open, since this peer waits on no log line.
            if (peer_.Start({"chronyd", "-x", "-d", "-u", "root", "-f", conf}) &&
                peer_.WaitPort(PeerProto::Udp, port_))
                return true;
        }
        return false;
    }
    uint16_t Port() const { return port_; }
    std::string Error() const { return peer_.Error(); }

private:
    TempDir dir_;
    DaemonPeer peer_;
    uint16_t port_ = 0;
};

}  // namespace jovtest
