package main

// Connection and TLS handshake counters, so tests can assert on connection
// reuse (handshakes stay near the number of connections, not of requests).

import (
	"net"
	"net/http"
	"strings"
	"sync"
)

type Stats struct {
	mu sync.Mutex
	// GUARDED_BY(mu):
	s statsSnapshot
}

type statsSnapshot struct {
	Connections     int64    `json:"connections"`     // TCP connections accepted (all listeners)
	Handshakes      int64    `json:"handshakes"`      // TLS handshakes completed
	Resumed         int64    `json:"resumed"`         // of which resumed a session
	HandshakeErrors int64    `json:"handshakeErrors"` // TLS handshakes that failed
	Requests        int64    `json:"requests"`
	LastErrors      []string `json:"lastErrors"` // the last server errors (handshake failures, ...)
}

func (st *Stats) request() {
	st.mu.Lock()
	st.s.Requests++
	st.mu.Unlock()
}

func (st *Stats) handshake(resumed bool) {
	st.mu.Lock()
	st.s.Handshakes++
	if resumed {
		st.s.Resumed++
	}
	st.mu.Unlock()
}

// connState counts accepted connections (http.Server.ConnState).
func (st *Stats) connState(c net.Conn, state http.ConnState) {
	if state == http.StateNew {
		st.mu.Lock()
		st.s.Connections++
		st.mu.Unlock()
	}
}

// Write takes the lines of http.Server's error log; failed handshakes are
// reported there ("http: TLS handshake error from ...").
func (st *Stats) Write(p []byte) (int, error) {
	line := strings.TrimSpace(string(p))
	st.mu.Lock()
	if strings.Contains(line, "TLS handshake error") {
		st.s.HandshakeErrors++
	}
	st.s.LastErrors = append(st.s.LastErrors, line)
	if len(st.s.LastErrors) > 50 {
		st.s.LastErrors = st.s.LastErrors[len(st.s.LastErrors)-50:]
	}
	st.mu.Unlock()
	return len(p), nil
}

func (st *Stats) Snapshot() statsSnapshot {
	st.mu.Lock()
	defer st.mu.Unlock()
	out := st.s
	out.LastErrors = append([]string{}, st.s.LastErrors...)
	return out
}

func (st *Stats) Reset() {
	st.mu.Lock()
	st.s = statsSnapshot{}
	st.mu.Unlock()
}
