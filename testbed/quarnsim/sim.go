package main

// The core of the simulated server: the endpoint table and the one request
// path every endpoint goes through (log, fault script, client certificate,
// token, JSON body check, then the endpoint's own handler).
//
// To add an endpoint group, add a file with a function that calls
// s.Handle(Endpoint{...}) for each path, and call it from registerEndpoints.

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"sync"
	"time"
)

// AuthKind says which token an endpoint wants in "Authorization".
type AuthKind int

const (
	AuthNone    AuthKind = iota // no token (configuration fetch, token request)
	AuthAccess                  // an access token this server issued, not expired
	AuthRefresh                 // a refresh token this server issued, not expired
)

// Endpoint is one REST path of the server.
type Endpoint struct {
	Path     string
	Methods  []string // default: POST only
	Auth     AuthKind
	JSONBody bool // the request body must be well-formed JSON
	Plain    bool // also served on the plain HTTP listener
	Handle   func(c *Call)
}

// Call is one request as the endpoint handler sees it.
type Call struct {
	W     http.ResponseWriter
	R     *http.Request
	Body  []byte // the whole request body (bounded by -max-body)
	Sim   *Sim
	Entry *LogEntry
	Token string // the verified "Authorization" value, when the endpoint wants one
}

// JSON answers with status and v encoded as JSON.
func (c *Call) JSON(status int, v interface{}) {
	b, err := json.Marshal(v)
	if err != nil {
		http.Error(c.W, "encode: "+err.Error(), http.StatusInternalServerError)
		return
	}
	c.W.Header().Set("Content-Type", "application/json")
	c.W.WriteHeader(status)
	c.W.Write(b)
}

// Fail answers with status and a short JSON error record.
func (c *Call) Fail(status int, format string, args ...interface{}) {
	c.JSON(status, map[string]string{"error": fmt.Sprintf(format, args...)})
}

// DecodeJSON decodes the body into v as Go's encoding/json does (keys
// matched without regard to case, unknown keys ignored). On failure it
// answers 400 and returns false.
func (c *Call) DecodeJSON(v interface{}) bool {
	if err := json.Unmarshal(c.Body, v); err != nil {
		c.Fail(http.StatusBadRequest, "malformed JSON body: %v", err)
		return false
	}
	return true
}

// Sim is the whole simulated server.
type Sim struct {
	endpoints map[string]*Endpoint // written only before serving
	Log       *RequestLog
	Faults    *Faults
	Tokens    *TokenStore
	Config    *ConfigStore
	Agents    *AgentStore
	Stats     *Stats
	maxBody   int64
	bufPool   sync.Pool
}

func NewSim(maxBody int64, logBodyMax int) *Sim {
	s := &Sim{
		endpoints: map[string]*Endpoint{},
		Log:       NewRequestLog(logBodyMax),
		Faults:    NewFaults(),
		Tokens:    NewTokenStore(),
		Config:    NewConfigStore(),
		Agents:    NewAgentStore(),
		Stats:     &Stats{},
		maxBody:   maxBody,
	}
	s.bufPool.New = func() interface{} { return new(bytes.Buffer) }
	return s
}

// Handle adds an endpoint. Call it before serving.
func (s *Sim) Handle(e Endpoint) {
	if len(e.Methods) == 0 {
		e.Methods = []string{http.MethodPost}
	}
	if _, dup := s.endpoints[e.Path]; dup {
		panic("quarnsim: endpoint registered twice: " + e.Path)
	}
	ep := e
	s.endpoints[e.Path] = &ep
}

// registerEndpoints adds every endpoint group of the server.
func (s *Sim) registerEndpoints() {
	registerConfigEndpoints(s)
	registerTokenEndpoints(s)
	registerAgentEndpoints(s)
	registerTestbedEndpoints(s)
	registerObjectEndpoints(s)
	registerUploadEndpoints(s)
	registerMetadataEndpoints(s)
	registerMirlEndpoints(s)
	for _, add := range endpointGroups {
		add(s)
	}
}

// Endpoint groups kept in files of their own add themselves to these lists
// from an init function, so that a new group never edits this file or
// admin.go: endpointGroups for the server's endpoints, adminGroups for their
// control calls.
var (
	endpointGroups []func(*Sim)
	adminGroups    []func(*Sim, *http.ServeMux)
)

// statusWriter remembers the status the handler wrote.
type statusWriter struct {
	http.ResponseWriter
	status int
}

func (w *statusWriter) WriteHeader(code int) {
	if w.status == 0 {
		w.status = code
	}
	w.ResponseWriter.WriteHeader(code)
}

func (w *statusWriter) Write(b []byte) (int, error) {
	if w.status == 0 {
		w.status = http.StatusOK
	}
	return w.ResponseWriter.Write(b)
}

// Handler returns the request path of one listener ("https" or "plain").
func (s *Sim) Handler(listener string) http.Handler {
	return http.HandlerFunc(func(rw http.ResponseWriter, r *http.Request) {
		s.serve(listener, rw, r)
	})
}

func (s *Sim) serve(listener string, rw http.ResponseWriter, r *http.Request) {
	start := time.Now()
	s.Stats.request()
	w := &statusWriter{ResponseWriter: rw}

	buf := s.bufPool.Get().(*bytes.Buffer)
	buf.Reset()
	defer s.bufPool.Put(buf)
	_, readErr := buf.ReadFrom(io.LimitReader(r.Body, s.maxBody+1))
	body := buf.Bytes()

	entry := s.Log.Add(listener, r, body, start)
	defer func() { s.Log.Finish(entry, w.status, time.Since(start)) }()

	if readErr != nil {
		entry.note("body read failed: " + readErr.Error())
		http.Error(w, "body read failed", http.StatusBadRequest)
		return
	}
	if int64(len(body)) > s.maxBody {
		http.Error(w, "request body too large", http.StatusRequestEntityTooLarge)
		return
	}

	ep := s.endpoints[r.URL.Path]
	if ep == nil || (listener == "plain" && !ep.Plain) {
		http.NotFound(w, r)
		return
	}
	if !methodAllowed(ep, r.Method) {
		w.Header().Set("Allow", fmt.Sprint(ep.Methods))
		http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
		return
	}

	// A scripted fault replaces the answer (or delays it).
	if step, ok := s.Faults.Next(r.URL.Path); ok {
		entry.note("fault " + step.String())
		if !step.apply(w, r) {
			return
		}
	}

	if listener == "https" && (r.TLS == nil || len(r.TLS.PeerCertificates) == 0) {
		http.Error(w, "client certificate required", http.StatusForbidden)
		return
	}
	c := &Call{W: w, R: r, Body: body, Sim: s, Entry: entry}
	switch ep.Auth {
	case AuthAccess, AuthRefresh:
		tok := r.Header.Get("Authorization")
		if err := s.Tokens.Check(tok, ep.Auth == AuthRefresh); err != nil {
			entry.note("auth refused: " + err.Error())
			c.Fail(http.StatusUnauthorized, "%v", err)
			return
		}
		c.Token = tok
	}
	if ep.JSONBody && !json.Valid(body) {
		c.Fail(http.StatusBadRequest, "malformed JSON body")
		return
	}
	ep.Handle(c)
}

func methodAllowed(ep *Endpoint, m string) bool {
	for _, x := range ep.Methods {
		if x == m {
			return true
		}
	}
	return false
}
