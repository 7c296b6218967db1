package main

// Endpoints of the testbed itself, not of the Quarn server: a sink and an
// echo for the client's tests and benchmarks.

import (
	"net/http"
	"strconv"
	"sync"
)

// pattern returns n bytes of "abc...zabc...", made once and grown as needed.
var (
	patternMu  sync.Mutex
	patternBuf []byte // GUARDED_BY(patternMu); never written once handed out
)

func pattern(n int) []byte {
	patternMu.Lock()
	defer patternMu.Unlock()
	if len(patternBuf) < n {
		b := make([]byte, n)
		for i := range b {
			b[i] = byte('a' + i%26)
		}
		patternBuf = b
	}
	return patternBuf[:n]
}

func registerTestbedEndpoints(s *Sim) {
	// Swallows the body and answers with its size.
	s.Handle(Endpoint{Path: "/testbed/sink", Auth: AuthNone,
		Handle: func(c *Call) {
			c.JSON(http.StatusOK, map[string]int{"size": len(c.Body)})
		}})
	// Answers with the request body and echoes "Vorn-Arg". With the query
	// "size=N" it answers N bytes of a fixed pattern instead.
	s.Handle(Endpoint{Path: "/testbed/echo", Auth: AuthNone, Methods: []string{"POST", "GET"},
		Handle: func(c *Call) {
			if v := c.R.Header.Get("Vorn-Arg"); v != "" {
				c.W.Header().Set("Vorn-Arg", v)
			}
			body := c.Body
			if q := c.R.URL.Query().Get("size"); q != "" {
				n, err := strconv.Atoi(q)
				if err != nil || n < 0 || int64(n) > c.Sim.maxBody {
					c.Fail(http.StatusBadRequest, "bad size %q", q)
					return
				}
				body = pattern(n)
			}
			c.W.Header().Set("Content-Type", "application/octet-stream")
			c.W.Header().Set("Content-Length", strconv.Itoa(len(body)))
			c.W.WriteHeader(http.StatusOK)
			c.W.Write(body)
		}})
}
