package main

// Tokens of a sibling server. The servers of one installation share their
// token authority, so a token one of them issued is good at all of them;
// a test with two quarnsim instances tells the second about the first's
// token here.
//
//   PUT /tokens/accept   body {"token":T,"kind":"access"|"refresh","name":N,"ttlSec":S}:
//                        this server accepts T as if it had issued it, for S seconds

import (
	"encoding/json"
	"io"
	"net/http"
	"time"
)

func init() {
	adminGroups = append(adminGroups, func(s *Sim, mux *http.ServeMux) {
		mux.HandleFunc("/tokens/accept", func(w http.ResponseWriter, r *http.Request) {
			if r.Method != http.MethodPut && r.Method != http.MethodPost {
				http.Error(w, "PUT", http.StatusMethodNotAllowed)
				return
			}
			var in struct {
				Token  string `json:"token"`
				Kind   string `json:"kind"`
				Name   string `json:"name"`
				TTLSec int64  `json:"ttlSec"`
			}
			b, err := io.ReadAll(io.LimitReader(r.Body, 1<<20))
			if err == nil {
				err = json.Unmarshal(b, &in)
			}
			if err != nil || in.Token == "" || (in.Kind != "access" && in.Kind != "refresh") || in.TTLSec <= 0 {
				http.Error(w, "want {\"token\", \"kind\": access or refresh, \"name\", \"ttlSec\" > 0}", http.StatusBadRequest)
				return
			}
			s.Tokens.Accept(in.Token, in.Kind, in.Name, time.Now().Add(time.Duration(in.TTLSec)*time.Second))
		})
	})
}

// Accept makes tok good here as a token of `kind` for `name` until exp.
func (t *TokenStore) Accept(tok, kind, name string, exp time.Time) {
	t.mu.Lock()
	defer t.mu.Unlock()
	t.issued[tok] = tokenInfo{Name: name, Kind: kind, Exp: exp}
}
