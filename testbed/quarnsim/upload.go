package main

// The endpoints that receive a file's data and commit it:
//
//	/api/v1/objects/upload_chunk             raw body, "Vorn-Arg" {"runid","tierid","checksum"};
//	                                         the checksum must be the Base64 MD5 of the body;
//	                                         answers {"chunkid": new UUID}
//	/api/v1/objects/upload_chunk/commit_db   {"jobid","fileid":"","entries":[{"chunkid","offset"}]};
//	                                         entries numbered 1..n without gaps, every chunk
//	                                         uploaded and not yet committed; answers {"fileid"}
//	/api/v1/objects/upload_chunk/commit_es   the same entries with the identity commit_db gave
//	/api/v1/objects/upload_chunk/commit      commit_db and commit_es in one
//
// Uploaded chunks go into the object store (objstore.go), so download_chunk
// serves them, and a committed file's list is what get_chunkinfo answers.
// An undo ("delete" with "undotx" true) removes the file and its chunks.
// For a file committed here, the ".cbvsig" in its metadata must decode to
// the committed file (checkFileSignature, called by put_metadata).
//
// Control interface:
//
//	GET    /uploads        {"chunks": n uploaded, "bytes", "commits":[...], "undone":[...],
//	                        "signatures":[{"fileid","ok","error"}], "keepData"}
//	PUT    /uploads        {"keepData": false}: keep only sizes and digests (benchmarks)
//	DELETE /uploads        forgets what this file's store holds (with DELETE /objects)

import (
	"crypto/md5"
	"encoding/base64"
	"encoding/binary"
	"encoding/json"
	"fmt"
	"net/http"
	"sync"
)

type commitEntry struct {
	ChunkID string `json:"chunkid"`
	Offset  int64  `json:"offset"`
}

type commitBody struct {
	JobID   uint64        `json:"jobid"`
	FileID  string        `json:"fileid"`
	Entries []commitEntry `json:"entries"`
}

type commitRecord struct {
	Kind    string        `json:"kind"` // "db", "es" or "single"
	JobID   uint64        `json:"jobid"`
	FileID  string        `json:"fileid"` // the identity answered or named
	Entries []commitEntry `json:"entries"`
	Size    int64         `json:"size"`
}

type signatureCheck struct {
	FileID string `json:"fileid"`
	OK     bool   `json:"ok"`
	Error  string `json:"error,omitempty"`
}

// uploadedChunk is what this store knows of a chunk beyond its bytes.
type uploadedChunk struct {
	Size   int64
	RunID  uint64
	FileID string // the file it was committed to; "" while uncommitted
}

// committedFile is a file whose chunk list a commit accepted.
type committedFile struct {
	Chunks []string // in offset order
	Size   int64
	ESDone bool
	Undone bool
	JobID  uint64
	RunIDs map[uint64]bool
}

type UploadStore struct {
	mu         sync.Mutex
	chunks     map[string]*uploadedChunk // GUARDED_BY(mu)
	files      map[string]*committedFile // GUARDED_BY(mu)
	commits    []commitRecord            // GUARDED_BY(mu)
	undone     []fileDelete              // GUARDED_BY(mu)
	signatures []signatureCheck          // GUARDED_BY(mu)
	bytes      int64                     // GUARDED_BY(mu)
	keepData   bool                      // GUARDED_BY(mu)
}

var uploads = &UploadStore{chunks: map[string]*uploadedChunk{}, files: map[string]*committedFile{}, keepData: true}

func registerUploadEndpoints(s *Sim) {
	s.Handle(Endpoint{Path: "/api/v1/objects/upload_chunk", Auth: AuthAccess, Handle: serveUploadChunk})
	s.Handle(Endpoint{Path: "/api/v1/objects/upload_chunk/commit_db", Auth: AuthAccess, JSONBody: true,
		Handle: func(c *Call) { serveCommit(c, "db") }})
	s.Handle(Endpoint{Path: "/api/v1/objects/upload_chunk/commit_es", Auth: AuthAccess, JSONBody: true,
		Handle: func(c *Call) { serveCommit(c, "es") }})
	s.Handle(Endpoint{Path: "/api/v1/objects/upload_chunk/commit", Auth: AuthAccess, JSONBody: true,
		Handle: func(c *Call) { serveCommit(c, "single") }})
}

func serveUploadChunk(c *Call) {
	var arg struct {
		RunID    uint64 `json:"runid"`
		TierID   uint32 `json:"tierid"`
		Checksum string `json:"checksum"`
	}
	if err := json.Unmarshal([]byte(c.R.Header.Get("Vorn-Arg")), &arg); err != nil {
		c.Fail(http.StatusBadRequest, "malformed Vorn-Arg: %v", err)
		return
	}
	if ct := c.R.Header.Get("Content-Type"); ct != "binary/octet-stream" {
		c.Fail(http.StatusBadRequest, "Content-Type %q, want binary/octet-stream", ct)
		return
	}
	if len(c.Body) == 0 {
		c.Fail(http.StatusBadRequest, "empty chunk")
		return
	}
	sum := md5.Sum(c.Body)
	if want := base64.StdEncoding.EncodeToString(sum[:]); arg.Checksum != want {
		c.Entry.note("checksum mismatch")
		c.Fail(http.StatusBadRequest, "checksum %q does not match the body (%s)", arg.Checksum, want)
		return
	}
	id := newUUID()
	uploads.mu.Lock()
	keep := uploads.keepData
	uploads.chunks[id] = &uploadedChunk{Size: int64(len(c.Body)), RunID: arg.RunID}
	uploads.bytes += int64(len(c.Body))
	uploads.mu.Unlock()
	var data []byte
	if keep {
		data = append([]byte(nil), c.Body...)
	}
	objects.mu.Lock()
	objects.chunks[id] = &storedChunk{Data: data}
	objects.mu.Unlock()
	c.JSON(http.StatusOK, map[string]string{"chunkid": id})
}

// checkEntries: positions 1..n in order, every chunk uploaded here and not
// committed to another file. Called with uploads.mu held.
func (u *UploadStore) checkEntries(entries []commitEntry, fileID string) (int64, error) {
	if len(entries) == 0 {
		return 0, fmt.Errorf("no entries")
	}
	var size int64
	seen := map[string]bool{}
	for i, e := range entries {
		if e.Offset != int64(i+1) {
			return 0, fmt.Errorf("entry %d has offset %d, want %d", i, e.Offset, i+1)
		}
		if seen[e.ChunkID] {
			return 0, fmt.Errorf("chunk %s listed twice", e.ChunkID)
		}
		seen[e.ChunkID] = true
		ch := u.chunks[e.ChunkID]
		if ch == nil {
			return 0, fmt.Errorf("chunk %s is unknown", e.ChunkID)
		}
		if ch.FileID != "" && ch.FileID != fileID {
			return 0, fmt.Errorf("chunk %s already belongs to file %s", e.ChunkID, ch.FileID)
		}
		size += ch.Size
	}
	return size, nil
}

func sameChunks(f *committedFile, entries []commitEntry) bool {
	if len(f.Chunks) != len(entries) {
		return false
	}
	for i, e := range entries {
		if f.Chunks[i] != e.ChunkID {
			return false
		}
	}
	return true
}

func serveCommit(c *Call, kind string) {
	var body commitBody
	if !c.DecodeJSON(&body) {
		return
	}
	uploads.mu.Lock()
	defer uploads.mu.Unlock()
	fileID := body.FileID
	switch kind {
	case "db", "single":
		if fileID != "" {
			c.Fail(http.StatusBadRequest, "a new file's commit carries no fileid, got %q", fileID)
			return
		}
		fileID = newUUID()
	case "es":
		f := uploads.files[fileID]
		if f == nil || f.Undone {
			c.Fail(http.StatusBadRequest, "fileid %q was not committed to the database", fileID)
			return
		}
		if !sameChunks(f, body.Entries) {
			c.Fail(http.StatusBadRequest, "entries differ from the database commit of %s", fileID)
			return
		}
	}
	size, err := uploads.checkEntries(body.Entries, fileID)
	if err != nil {
		c.Entry.note("commit refused: " + err.Error())
		c.Fail(http.StatusBadRequest, "%v", err)
		return
	}
	if kind != "es" {
		f := &committedFile{Size: size, JobID: body.JobID, ESDone: kind == "single", RunIDs: map[uint64]bool{}}
		stored := make([]chunkEntry, len(body.Entries))
		for i, e := range body.Entries {
			f.Chunks = append(f.Chunks, e.ChunkID)
			ch := uploads.chunks[e.ChunkID]
			ch.FileID = fileID
			f.RunIDs[ch.RunID] = true
			stored[i] = chunkEntry{ChunkID: e.ChunkID, Offset: e.Offset}
		}
		uploads.files[fileID] = f
		objects.mu.Lock()
		objects.files[fileID] = &storedFile{Chunks: stored}
		objects.mu.Unlock()
	} else {
		uploads.files[fileID].ESDone = true
	}
	uploads.commits = append(uploads.commits, commitRecord{Kind: kind, JobID: body.JobID, FileID: fileID,
		Entries: body.Entries, Size: size})
	if kind == "es" {
		c.JSON(http.StatusOK, map[string]string{"status": "ok"})
		return
	}
	c.JSON(http.StatusOK, map[string]string{"fileid": fileID})
}

// undoCommittedFile answers a "delete" with "undotx" true: the file's record
// and every chunk of it go.
func undoCommittedFile(c *Call, req fileDelete) {
	uploads.mu.Lock()
	f := uploads.files[req.FileID]
	if f == nil || f.Undone {
		uploads.mu.Unlock()
		c.Fail(http.StatusNotFound, "file %s is not committed", req.FileID)
		return
	}
	f.Undone = true
	for _, id := range f.Chunks {
		delete(uploads.chunks, id)
	}
	uploads.undone = append(uploads.undone, req)
	uploads.mu.Unlock()
	objects.mu.Lock()
	for _, id := range f.Chunks {
		delete(objects.chunks, id)
	}
	delete(objects.files, req.FileID)
	objects.deletedFiles = append(objects.deletedFiles, req)
	objects.mu.Unlock()
	c.JSON(http.StatusOK, map[string]string{"status": "deleted"})
}

// forgetChunks drops deleted chunks from this store's bookkeeping.
func (u *UploadStore) forgetChunks(ids []chunkRef) {
	u.mu.Lock()
	defer u.mu.Unlock()
	for _, r := range ids {
		delete(u.chunks, r.ChunkID)
	}
}

// The stub signature of a file: identity (16), modification time (8),
// modifier (72), EABlob: chunk size (8), file size (8), identity (16),
// version (4), then the first chunk identities, 16 bytes each.
const sigHeader = 132
const sigMaxChunks = 50

func uuidOf(b []byte) string {
	return fmt.Sprintf("%x-%x-%x-%x-%x", b[0:4], b[4:6], b[6:8], b[8:10], b[10:16])
}

// checkFileSignature judges a file's metadata: when the identity was
// committed here, its ".cbvsig" must name it, carry its size and its first
// chunks in order. Files committed elsewhere (seeded by a test) are not judged.
func checkFileSignature(fileID string, md map[string][]byte) error {
	uploads.mu.Lock()
	defer uploads.mu.Unlock()
	f := uploads.files[fileID]
	if f == nil {
		return nil
	}
	err := func() error {
		sig, ok := md[".cbvsig"]
		if !ok {
			return fmt.Errorf("no .cbvsig in the metadata")
		}
		if len(sig) < sigHeader || (len(sig)-sigHeader)%16 != 0 {
			return fmt.Errorf(".cbvsig of %d bytes is not 132 + 16 per chunk", len(sig))
		}
		if got := uuidOf(sig[0:16]); got != fileID {
			return fmt.Errorf(".cbvsig names file %s", got)
		}
		chunkSize := binary.LittleEndian.Uint64(sig[96:104])
		fileSize := binary.LittleEndian.Uint64(sig[104:112])
		if got := uuidOf(sig[112:128]); got != fileID {
			return fmt.Errorf("EABlob names file %s", got)
		}
		if v := int32(binary.LittleEndian.Uint32(sig[128:132])); v != 1 {
			return fmt.Errorf("EABlob version %d", v)
		}
		if int64(fileSize) != f.Size {
			return fmt.Errorf("file size %d, committed %d", fileSize, f.Size)
		}
		if chunkSize == 0 || (fileSize+chunkSize-1)/chunkSize != uint64(len(f.Chunks)) {
			return fmt.Errorf("chunk size %d does not give the %d committed chunks", chunkSize, len(f.Chunks))
		}
		want := len(f.Chunks)
		if want > sigMaxChunks {
			want = sigMaxChunks
		}
		if n := (len(sig) - sigHeader) / 16; n != want {
			return fmt.Errorf(".cbvsig lists %d chunks, want %d", n, want)
		}
		for i := 0; i < want; i++ {
			if got := uuidOf(sig[sigHeader+16*i : sigHeader+16*i+16]); got != f.Chunks[i] {
				return fmt.Errorf("chunk %d is %s, committed %s", i, got, f.Chunks[i])
			}
		}
		return nil
	}()
	rec := signatureCheck{FileID: fileID, OK: err == nil}
	if err != nil {
		rec.Error = err.Error()
	}
	uploads.signatures = append(uploads.signatures, rec)
	return err
}

func registerUploadAdmin(mux *http.ServeMux) {
	mux.HandleFunc("/uploads", func(w http.ResponseWriter, r *http.Request) {
		uploads.mu.Lock()
		defer uploads.mu.Unlock()
		switch r.Method {
		case http.MethodGet:
			writeJSON(w, map[string]interface{}{"chunks": len(uploads.chunks), "bytes": uploads.bytes,
				"commits": uploads.commits, "undone": uploads.undone, "signatures": uploads.signatures,
				"keepData": uploads.keepData})
		case http.MethodPut:
			var in struct {
				KeepData bool `json:"keepData"`
			}
			if err := json.NewDecoder(r.Body).Decode(&in); err != nil {
				http.Error(w, err.Error(), http.StatusBadRequest)
				return
			}
			uploads.keepData = in.KeepData
			writeJSON(w, map[string]bool{"ok": true})
		case http.MethodDelete:
			uploads.chunks = map[string]*uploadedChunk{}
			uploads.files = map[string]*committedFile{}
			uploads.commits = nil
			uploads.undone = nil
			uploads.signatures = nil
			uploads.bytes = 0
			writeJSON(w, map[string]bool{"ok": true})
		default:
			http.Error(w, "GET, PUT or DELETE", http.StatusMethodNotAllowed)
		}
	})
}
