package main

// The object-store endpoints that bring file data back: chunk download,
// chunk list, file-record delete and immediate chunk delete. Tests store
// chunks and files, and read what was deleted, on the control interface:
//
//	PUT    /objects/chunk   {"chunkid", "data" (base64) or "size"+"seed",
//	                         "checksum", "vornArg", "noHeader", "shortBy"}
//	PUT    /objects/file    {"fileid", "chunks":[{"chunkid","offset"}]} or
//	                        {"fileid", "raw": text answered as it stands}
//	GET    /objects         stored identities and the deletes received
//	DELETE /objects         forgets everything

import (
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"regexp"
	"sort"
	"strconv"
	"sync"
)

var uuidText = regexp.MustCompile(`^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$`)

// storedChunk is one chunk with the answer faults a test asked for.
type storedChunk struct {
	Data     []byte
	Checksum *string // "checksum" sent instead of the digest of Data
	VornArg  *string // whole "Vorn-Arg" value sent instead of {"checksum":...}
	NoHeader bool    // answer without "Vorn-Arg"
	ShortBy  int     // announce len(Data), send ShortBy bytes less, then close
}

type chunkEntry struct {
	ChunkID string `json:"chunkid"`
	Offset  int64  `json:"offset"`
}

type storedFile struct {
	Chunks []chunkEntry
	Raw    *string
}

type fileDelete struct {
	FileID      string `json:"fileid"`
	RunID       uint64 `json:"runid"`
	UndoTx      bool   `json:"undotx"`
	AdminRecall bool   `json:"adminrecall"`
}

type chunkRef struct {
	ChunkID string `json:"chunkid"`
}

type chunkDelete struct {
	RunID    uint64     `json:"runid"`
	ChunkIDs []chunkRef `json:"chunkids"`
}

// ObjectStore holds the chunks and files of a test and the deletes received.
type ObjectStore struct {
	mu            sync.Mutex
	chunks        map[string]*storedChunk // GUARDED_BY(mu)
	files         map[string]*storedFile  // GUARDED_BY(mu)
	deletedFiles  []fileDelete            // GUARDED_BY(mu)
	deletedChunks []chunkDelete           // GUARDED_BY(mu)
}

func newObjectStore() *ObjectStore {
	return &ObjectStore{chunks: map[string]*storedChunk{}, files: map[string]*storedFile{}}
}

// objects is the process's store (one server per process).
var objects = newObjectStore()

func (o *ObjectStore) chunk(id string) *storedChunk {
	o.mu.Lock()
	defer o.mu.Unlock()
	return o.chunks[id]
}

func (o *ObjectStore) file(id string) *storedFile {
	o.mu.Lock()
	defer o.mu.Unlock()
	return o.files[id]
}

func registerObjectEndpoints(s *Sim) {
	s.Handle(Endpoint{Path: "/api/v1/objects/download_chunk", Auth: AuthAccess, Handle: serveDownloadChunk})
	s.Handle(Endpoint{Path: "/api/v1/objects/get_chunkinfo", Auth: AuthAccess, JSONBody: true,
		Handle: serveChunkInfo})
	s.Handle(Endpoint{Path: "/api/v1/objects/delete", Auth: AuthAccess, JSONBody: true, Handle: serveDeleteFile})
	s.Handle(Endpoint{Path: "/api/v1/objects/delete_chunk_immediate", Auth: AuthAccess, JSONBody: true,
		Handle: serveDeleteChunks})
}

// The chunk's bytes as the raw body, the lower-case hex SHA-256 in
// "Vorn-Arg". The request names the chunk in "Vorn-Arg" and has no body.
func serveDownloadChunk(c *Call) {
	var arg struct {
		ChunkID string `json:"chunkid"`
	}
	if err := json.Unmarshal([]byte(c.R.Header.Get("Vorn-Arg")), &arg); err != nil {
		c.Fail(http.StatusBadRequest, "malformed Vorn-Arg: %v", err)
		return
	}
	if !uuidText.MatchString(arg.ChunkID) {
		c.Fail(http.StatusBadRequest, "chunkid %q is not a UUID", arg.ChunkID)
		return
	}
	if len(c.Body) != 0 {
		c.Fail(http.StatusBadRequest, "download takes no body")
		return
	}
	ch := objects.chunk(arg.ChunkID)
	if ch == nil {
		c.Fail(http.StatusNotFound, "chunk %s not found", arg.ChunkID)
		return
	}
	h := c.W.Header()
	if !ch.NoHeader {
		switch {
		case ch.VornArg != nil:
			h.Set("Vorn-Arg", *ch.VornArg)
		case ch.Checksum != nil:
			b, _ := json.Marshal(map[string]string{"checksum": *ch.Checksum})
			h.Set("Vorn-Arg", string(b))
		default:
			sum := sha256.Sum256(ch.Data)
			b, _ := json.Marshal(map[string]string{"checksum": hex.EncodeToString(sum[:])})
			h.Set("Vorn-Arg", string(b))
		}
	}
	h.Set("Content-Type", "application/octet-stream")
	h.Set("Content-Length", strconv.Itoa(len(ch.Data)))
	c.W.WriteHeader(http.StatusOK)
	if ch.ShortBy > 0 && ch.ShortBy <= len(ch.Data) {
		c.W.Write(ch.Data[:len(ch.Data)-ch.ShortBy])
		c.Entry.note(fmt.Sprintf("body cut %d bytes short", ch.ShortBy))
		if f, ok := c.W.(http.Flusher); ok {
			f.Flush()
		}
		panic(http.ErrAbortHandler) // closes the connection mid-body
	}
	c.W.Write(ch.Data)
}

// The file's chunk list: [{"chunkid","offset"}...] as stored, or the raw text.
func serveChunkInfo(c *Call) {
	var arg struct {
		FileID string `json:"fileid"`
	}
	if !c.DecodeJSON(&arg) {
		return
	}
	if !uuidText.MatchString(arg.FileID) {
		c.Fail(http.StatusBadRequest, "fileid %q is not a UUID", arg.FileID)
		return
	}
	f := objects.file(arg.FileID)
	if f == nil {
		c.Fail(http.StatusNotFound, "file %s not found", arg.FileID)
		return
	}
	if f.Raw != nil {
		c.W.Header().Set("Content-Type", "application/json")
		c.W.WriteHeader(http.StatusOK)
		io.WriteString(c.W, *f.Raw)
		return
	}
	c.JSON(http.StatusOK, f.Chunks)
}

// Deletes the file's record; the request is kept for the test.
func serveDeleteFile(c *Call) {
	var req fileDelete
	if !c.DecodeJSON(&req) {
		return
	}
	if !uuidText.MatchString(req.FileID) {
		c.Fail(http.StatusBadRequest, "fileid %q is not a UUID", req.FileID)
		return
	}
	if req.UndoTx {
		undoCommittedFile(c, req) // upload.go: the agent's undo of its own commit
		return
	}
	objects.mu.Lock()
	delete(objects.files, req.FileID)
	objects.deletedFiles = append(objects.deletedFiles, req)
	objects.mu.Unlock()
	c.JSON(http.StatusOK, map[string]string{"status": "deleted"})
}

// Deletes the listed chunks at once; the request is kept for the test.
func serveDeleteChunks(c *Call) {
	var req chunkDelete
	if !c.DecodeJSON(&req) {
		return
	}
	for _, ch := range req.ChunkIDs {
		if !uuidText.MatchString(ch.ChunkID) {
			c.Fail(http.StatusBadRequest, "chunkid %q is not a UUID", ch.ChunkID)
			return
		}
	}
	objects.mu.Lock()
	for _, ch := range req.ChunkIDs {
		delete(objects.chunks, ch.ChunkID)
	}
	objects.deletedChunks = append(objects.deletedChunks, req)
	objects.mu.Unlock()
	uploads.forgetChunks(req.ChunkIDs)
	c.JSON(http.StatusOK, map[string]string{"status": "deleted"})
}

// registerObjectAdmin adds the control calls of the object store.
func registerObjectAdmin(mux *http.ServeMux) {
	read := func(w http.ResponseWriter, r *http.Request, v interface{}) bool {
		b, err := io.ReadAll(io.LimitReader(r.Body, 64<<20))
		if err == nil {
			err = json.Unmarshal(b, v)
		}
		if err != nil {
			http.Error(w, err.Error(), http.StatusBadRequest)
			return false
		}
		return true
	}
	mux.HandleFunc("/objects/chunk", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodPut {
			http.Error(w, "PUT only", http.StatusMethodNotAllowed)
			return
		}
		var req struct {
			ChunkID  string  `json:"chunkid"`
			Data     []byte  `json:"data"`
			Size     int     `json:"size"`
			Seed     int     `json:"seed"`
			Checksum *string `json:"checksum"`
			VornArg  *string `json:"vornArg"`
			NoHeader bool    `json:"noHeader"`
			ShortBy  int     `json:"shortBy"`
		}
		if !read(w, r, &req) {
			return
		}
		if !uuidText.MatchString(req.ChunkID) || req.Size < 0 || req.Size > 64<<20 || req.ShortBy < 0 {
			http.Error(w, "bad chunkid, size or shortBy", http.StatusBadRequest)
			return
		}
		data := req.Data
		if data == nil && req.Size > 0 {
			data = make([]byte, req.Size)
			for i := range data {
				data[i] = byte(i*31 + req.Seed)
			}
		}
		objects.mu.Lock()
		objects.chunks[req.ChunkID] = &storedChunk{Data: data, Checksum: req.Checksum, VornArg: req.VornArg,
			NoHeader: req.NoHeader, ShortBy: req.ShortBy}
		objects.mu.Unlock()
		sum := sha256.Sum256(data)
		writeJSON(w, map[string]interface{}{"size": len(data), "sha256": hex.EncodeToString(sum[:])})
	})
	mux.HandleFunc("/objects/file", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodPut {
			http.Error(w, "PUT only", http.StatusMethodNotAllowed)
			return
		}
		var req struct {
			FileID string       `json:"fileid"`
			Chunks []chunkEntry `json:"chunks"`
			Raw    *string      `json:"raw"`
		}
		if !read(w, r, &req) {
			return
		}
		if !uuidText.MatchString(req.FileID) {
			http.Error(w, "bad fileid", http.StatusBadRequest)
			return
		}
		objects.mu.Lock()
		objects.files[req.FileID] = &storedFile{Chunks: req.Chunks, Raw: req.Raw}
		objects.mu.Unlock()
		writeJSON(w, map[string]bool{"ok": true})
	})
	mux.HandleFunc("/objects", func(w http.ResponseWriter, r *http.Request) {
		objects.mu.Lock()
		defer objects.mu.Unlock()
		switch r.Method {
		case http.MethodGet:
			chunks := []string{}
			for id := range objects.chunks {
				chunks = append(chunks, id)
			}
			files := []string{}
			for id := range objects.files {
				files = append(files, id)
			}
			sort.Strings(chunks)
			sort.Strings(files)
			writeJSON(w, map[string]interface{}{"chunks": chunks, "files": files,
				"deletedFiles": objects.deletedFiles, "deletedChunks": objects.deletedChunks})
		case http.MethodDelete:
			objects.chunks = map[string]*storedChunk{}
			objects.files = map[string]*storedFile{}
			objects.deletedFiles = nil
			objects.deletedChunks = nil
			writeJSON(w, map[string]bool{"ok": true})
		default:
			http.Error(w, "GET or DELETE", http.StatusMethodNotAllowed)
		}
	})
}
