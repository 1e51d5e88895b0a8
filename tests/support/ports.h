// Ports for tests that no other test can be given while this one runs, in this test program or
// in any other running beside it (CTest runs the tests in parallel, each in a program of its
// own, so "until the program ends" is the test's length). A port the kernel handed out for a
// probe and took back when the probe closed is no such port: the next bind of port 0 anywhere
// may get it at once.
//
// A server the test runs itself binds port 0 and reads its port back; these are for the rest.
#pragma once

namespace tavrin::testing {

// A port on 127.0.0.1 where every connection is refused: a socket bound to it and never
// listened on, held until the program ends, so nobody else can bind it meanwhile.
int refused_port();

// A port for a server under test that binds the port it is told (a channel's listener, the
// server binary, the extension bridge): one outside the kernel's ephemeral range, which binds
// of port 0 and outgoing connections draw from, that nothing has bound when it is handed out,
// held until the program ends by a lock file that every test program's `reserved_port()`
// honours. Each call gives other ports: with `count`, the first of that many in a row, all held
// (for a server that tries the next port when one is taken).
int reserved_port(int count = 1);

}  // namespace tavrin::testing
