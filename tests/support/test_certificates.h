// Certificates for the tests' TLS peers, made by the openssl command the
// first time a test asks for them, as an operator makes theirs: one
// authority the host trusts and the certificates it signs, another the host
// does not know, and a client whose certificate has run out. Nothing with a
// private key is kept in the tree; the folder lives as long as the test
// process.
#pragma once

#include <string>

namespace test_certificates {

struct KeyPair {
    std::string cert; // PEM certificate
    std::string key;  // PEM private key (EC P-256)
};

struct Certificates {
    // Empty when every file was made; else the openssl command that failed
    // and what it printed. A test asserts it is empty before going on.
    std::string error;
    std::string folder;
    std::string ca;      // the authority the host trusts: its certificate
    std::string otherCa; // an authority the host does not know
    // CN=localhost, DNS:localhost and IP:127.0.0.1, signed by ca.
    KeyPair server;
    // The same names with a key of its own, signed by ca: what a reload brings.
    KeyPair renewedServer;
    // CN=teller-01,O=Bank with DNS:teller-01.branch.example, signed by ca.
    KeyPair client;
    // CN=auditor-07,O=Bank with DNS:auditor-07.head-office.example, signed by
    // ca: verified, but no teller of a branch.
    KeyPair outsider;
    // The client's names, signed by otherCa.
    KeyPair foreignClient;
    // The client's names, signed by ca, valid only in January 2020.
    KeyPair expiredClient;
};

// Made once per test process, in a temporary folder removed at its exit.
const Certificates &TestCertificates();

} // namespace test_certificates
