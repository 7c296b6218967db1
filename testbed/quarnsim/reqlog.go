package main

// The request log: every request any listener received, in arrival order,
// read by tests through the control interface.

import (
	"context"
	"net"
	"net/http"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

const maxLogEntries = 100000

// LogEntry is one received request. Fields set after Add are written under
// the log's lock.
type LogEntry struct {
	Seq           int64               `json:"seq"`
	Time          time.Time           `json:"time"`
	Listener      string              `json:"listener"` // "https" or "plain"
	Conn          int64               `json:"conn"`     // connection number (1, 2, ...)
	Remote        string              `json:"remote"`
	ClientCN      string              `json:"clientCN"` // client certificate's common name
	TLSVersion    string              `json:"tlsVersion,omitempty"`
	Method        string              `json:"method"`
	Path          string              `json:"path"`
	Query         string              `json:"query,omitempty"`
	Proto         string              `json:"proto"`
	Headers       map[string][]string `json:"headers"`
	Body          string              `json:"body"`          // first -log-body-max bytes
	BodySize      int                 `json:"bodySize"`      // whole size
	BodyTruncated bool                `json:"bodyTruncated"` // Body holds only the start
	Status        int                 `json:"status"`        // status answered (0: none, e.g. dropped)
	DurationMs    float64             `json:"durationMs"`
	Notes         []string            `json:"notes,omitempty"` // fault applied, auth refusal, ...

	log *RequestLog
}

func (e *LogEntry) note(s string) {
	e.log.mu.Lock()
	e.Notes = append(e.Notes, s)
	e.log.mu.Unlock()
}

// RequestLog holds the last maxLogEntries requests.
type RequestLog struct {
	bodyMax int
	mu      sync.Mutex
	entries []*LogEntry // GUARDED_BY(mu)
	seq     int64       // GUARDED_BY(mu)
}

func NewRequestLog(bodyMax int) *RequestLog { return &RequestLog{bodyMax: bodyMax} }

type connKey struct{}

var connCounter int64

// connContext numbers each accepted connection.
func connContext(ctx context.Context, c net.Conn) context.Context {
	return context.WithValue(ctx, connKey{}, atomic.AddInt64(&connCounter, 1))
}

func (l *RequestLog) Add(listener string, r *http.Request, body []byte, t time.Time) *LogEntry {
	e := &LogEntry{
		Time:     t.UTC(),
		Listener: listener,
		Remote:   r.RemoteAddr,
		Method:   r.Method,
		Path:     r.URL.Path,
		Query:    r.URL.RawQuery,
		Proto:    r.Proto,
		Headers:  map[string][]string(r.Header.Clone()),
		BodySize: len(body),
		log:      l,
	}
	if r.Host != "" {
		e.Headers["Host"] = []string{r.Host}
	}
	if id, ok := r.Context().Value(connKey{}).(int64); ok {
		e.Conn = id
	}
	if r.TLS != nil {
		e.TLSVersion = tlsVersionName(r.TLS.Version)
		if len(r.TLS.PeerCertificates) > 0 {
			e.ClientCN = r.TLS.PeerCertificates[0].Subject.CommonName
		}
	}
	n := len(body)
	if n > l.bodyMax {
		n = l.bodyMax
		e.BodyTruncated = true
	}
	e.Body = string(body[:n])

	l.mu.Lock()
	defer l.mu.Unlock()
	l.seq++
	e.Seq = l.seq
	if len(l.entries) >= maxLogEntries {
		l.entries = append(l.entries[:0], l.entries[len(l.entries)/2:]...)
	}
	l.entries = append(l.entries, e)
	return e
}

func (l *RequestLog) Finish(e *LogEntry, status int, d time.Duration) {
	l.mu.Lock()
	e.Status = status
	e.DurationMs = float64(d.Microseconds()) / 1000
	l.mu.Unlock()
}

// Snapshot returns copies of the entries with Seq > since whose path begins
// with prefix.
func (l *RequestLog) Snapshot(prefix string, since int64) []LogEntry {
	l.mu.Lock()
	defer l.mu.Unlock()
	out := []LogEntry{}
	for _, e := range l.entries {
		if e.Seq > since && strings.HasPrefix(e.Path, prefix) {
			out = append(out, *e)
		}
	}
	return out
}

func (l *RequestLog) Clear() {
	l.mu.Lock()
	l.entries = nil
	l.mu.Unlock()
}
