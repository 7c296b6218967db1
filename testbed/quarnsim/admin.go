package main

// The control interface: plain HTTP on loopback, for tests only.
//
//   GET    /health                     200 once serving
//   GET    /log[?path=PREFIX&since=N]  request log entries (JSON list)
//   DELETE /log                        empties the log
//   GET    /stats                      connection, handshake and request counters
//   DELETE /stats                      zeroes the counters
//   GET    /faults                     the steps still scripted, by path
//   PUT    /faults?path=P              body {"steps":[FaultStep...]}: script P
//   DELETE /faults[?path=P]            removes one script or all
//   GET    /config, PUT /config        the configuration getagtconf serves
//   GET    /tokens                     issued tokens and lifetimes
//   PUT    /tokens                     body {"accessTtlSec":N,"refreshTtlSec":N}
//   DELETE /tokens                     revokes every issued token
//   GET    /agents                     registrations by name

import (
	"encoding/json"
	"io"
	"net/http"
	"strconv"
	"time"
)

func writeJSON(w http.ResponseWriter, v interface{}) {
	w.Header().Set("Content-Type", "application/json")
	json.NewEncoder(w).Encode(v)
}

func adminHandler(s *Sim) http.Handler {
	mux := http.NewServeMux()
	readBody := func(w http.ResponseWriter, r *http.Request) ([]byte, bool) {
		b, err := io.ReadAll(io.LimitReader(r.Body, 16<<20))
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadRequest)
			return nil, false
		}
		return b, true
	}

	mux.HandleFunc("/health", func(w http.ResponseWriter, r *http.Request) {
		writeJSON(w, map[string]bool{"ok": true})
	})
	mux.HandleFunc("/log", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case http.MethodGet:
			since, _ := strconv.ParseInt(r.URL.Query().Get("since"), 10, 64)
			writeJSON(w, s.Log.Snapshot(r.URL.Query().Get("path"), since))
		case http.MethodDelete:
			s.Log.Clear()
		default:
			http.Error(w, "GET or DELETE", http.StatusMethodNotAllowed)
		}
	})
	mux.HandleFunc("/stats", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case http.MethodGet:
			writeJSON(w, s.Stats.Snapshot())
		case http.MethodDelete:
			s.Stats.Reset()
		default:
			http.Error(w, "GET or DELETE", http.StatusMethodNotAllowed)
		}
	})
	mux.HandleFunc("/faults", func(w http.ResponseWriter, r *http.Request) {
		path := r.URL.Query().Get("path")
		switch r.Method {
		case http.MethodGet:
			writeJSON(w, s.Faults.Pending())
		case http.MethodPut, http.MethodPost:
			if path == "" {
				http.Error(w, "path query missing", http.StatusBadRequest)
				return
			}
			if _, ok := s.endpoints[path]; !ok {
				http.Error(w, "no endpoint "+path, http.StatusNotFound)
				return
			}
			b, ok := readBody(w, r)
			if !ok {
				return
			}
			var in struct {
				Steps []FaultStep `json:"steps"`
			}
			dec := json.NewDecoder(bytesReader(b))
			dec.DisallowUnknownFields()
			if err := dec.Decode(&in); err != nil {
				http.Error(w, "bad script: "+err.Error(), http.StatusBadRequest)
				return
			}
			if err := s.Faults.Set(path, in.Steps); err != nil {
				http.Error(w, "bad script: "+err.Error(), http.StatusBadRequest)
				return
			}
		case http.MethodDelete:
			s.Faults.Clear(path)
		default:
			http.Error(w, "GET, PUT or DELETE", http.StatusMethodNotAllowed)
		}
	})
	mux.HandleFunc("/config", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case http.MethodGet:
			w.Header().Set("Content-Type", "application/json")
			w.Write(s.Config.Get())
		case http.MethodPut, http.MethodPost:
			b, ok := readBody(w, r)
			if !ok {
				return
			}
			if !json.Valid(b) {
				http.Error(w, "configuration is not JSON", http.StatusBadRequest)
				return
			}
			s.Config.Set(b)
		default:
			http.Error(w, "GET or PUT", http.StatusMethodNotAllowed)
		}
	})
	mux.HandleFunc("/tokens", func(w http.ResponseWriter, r *http.Request) {
		switch r.Method {
		case http.MethodGet:
			a, rf := s.Tokens.TTL()
			writeJSON(w, map[string]interface{}{
				"accessTtlSec": a.Seconds(), "refreshTtlSec": rf.Seconds(),
				"issued": s.Tokens.Issued(),
			})
		case http.MethodPut, http.MethodPost:
			b, ok := readBody(w, r)
			if !ok {
				return
			}
			var in struct {
				AccessTTLSec  int64 `json:"accessTtlSec"`
				RefreshTTLSec int64 `json:"refreshTtlSec"`
			}
			if err := json.Unmarshal(b, &in); err != nil {
				http.Error(w, "bad lifetimes: "+err.Error(), http.StatusBadRequest)
				return
			}
			s.Tokens.SetTTL(time.Duration(in.AccessTTLSec)*time.Second,
				time.Duration(in.RefreshTTLSec)*time.Second)
		case http.MethodDelete:
			s.Tokens.RevokeAll()
		default:
			http.Error(w, "GET, PUT or DELETE", http.StatusMethodNotAllowed)
		}
	})
	mux.HandleFunc("/agents", func(w http.ResponseWriter, r *http.Request) {
		writeJSON(w, s.Agents.All())
	})
	registerObjectAdmin(mux)
	registerUploadAdmin(mux)
	registerMetadataAdmin(mux)
	for _, add := range adminGroups {
		add(s, mux)
	}
	return mux
}
